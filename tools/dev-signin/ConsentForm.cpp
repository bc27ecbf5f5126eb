/*
 * Picks the sign-in form out of an HTML page and turns it into the address and body of the request
 * a browser would send. The parser walks the libxml2 tree depth first and copies what it needs
 * into plain strings, so a returned form does not depend on the document, which is freed on
 * return. Building the body and resolving the target use only those strings and the caller's
 * arguments. Looking for an error message is a separate walk over a page and needs no form.
 */
#include "ConsentForm.h"

#include <libxml/HTMLparser.h>

#include <algorithm>
#include <memory>

#include "Http/URL.h"

namespace tessel::devsignin {

namespace {

using Document = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

Document parseHtml(const std::string& html) {
    // No network access and no messages on stderr: the page is data, not something to report on.
    return Document(htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "utf-8",
                                   HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET),
                    &xmlFreeDoc);
}

// An absent attribute and an empty one both give an empty string, so callers cannot tell them
// apart. xmlGetProp hands over an allocated copy, which is why it is freed here.
std::string attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!value) return {};
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

bool named(xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcasecmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Visits `node`, its following siblings and their descendants in document order. A true result
// from `visit` means "do not go into this element", not "stop": the siblings still come, so a
// visitor that has finished must keep returning true.
template <typename Visit>
void forEachElement(xmlNode* node, const Visit& visit) {
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        if (!visit(node)) forEachElement(node->children, visit);
    }
}

std::string textOf(xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    if (!content) return {};
    std::string text(reinterpret_cast<const char*>(content));
    xmlFree(content);
    auto begin = text.find_first_not_of(" \t\r\n");
    auto end = text.find_last_not_of(" \t\r\n");
    // Text of only white space, or none, becomes an empty string.
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

std::string formEncoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned because isalnum and the shift below need values from 0 to
    // 255. "@" is 0x40, so it becomes "%40"; a space becomes "%20", not "+".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::optional<ConsentForm> ConsentForm::parse(const std::string& html) {
    auto document = parseHtml(html);
    if (!document) return std::nullopt;
    std::optional<ConsentForm> found;
    forEachElement(xmlDocGetRootElement(document.get()), [&](xmlNode* node) {
        if (found) return true;
        if (!named(node, "form")) return false;
        // A fresh object for each form, so the fields of a form that is passed over never mix with
        // those of the next.
        ConsentForm form;
        form.action = attribute(node, "action");
        form.method = lower(attribute(node, "method"));
        if (form.method.empty()) form.method = "get";
        forEachElement(node->children, [&](xmlNode* input) {
            if (!named(input, "input")) return false;
            const auto type = lower(attribute(input, "type"));
            const auto name = attribute(input, "name");
            // A browser submits no input without a name, so such an input is dropped.
            if (name.empty()) return true;
            // Hidden fields keep their page order and their duplicates. Of the others the first
            // password input and the first e-mail or text input win; an input without a type
            // counts as text, as in HTML.
            if (type == "hidden")
                form.hiddenFields.emplace_back(name, attribute(input, "value"));
            else if (type == "password" && form.passwordField.empty())
                form.passwordField = name;
            else if ((type == "email" || type == "text" || type.empty()) && form.emailField.empty())
                form.emailField = name;
            return true;
        });
        if (!form.passwordField.empty() && !form.emailField.empty()) found = std::move(form);
        return true;
    });
    return found;
}

std::string ConsentForm::errorText(const std::string& html) {
    auto document = parseHtml(html);
    if (!document) return {};
    std::string text;
    forEachElement(xmlDocGetRootElement(document.get()), [&](xmlNode* node) {
        // An error element without text leaves `text` empty, so the search goes on to the next
        // one.
        if (!text.empty()) return true;
        // The added spaces make the test match a whole class name: "big error" matches,
        // "error-box" does not.
        std::string classes = " " + attribute(node, "class") + " ";
        if (attribute(node, "id") == "error" || classes.find(" error ") != std::string::npos) {
            text = textOf(node);
            return true;
        }
        return false;
    });
    return text;
}

std::string ConsentForm::body(const std::string& email, const std::string& password) const {
    std::string out;
    auto append = [&out](const std::string& name, const std::string& value) {
        if (!out.empty()) out += '&';
        out += formEncoded(name) + "=" + formEncoded(value);
    };
    for (const auto& [name, value] : hiddenFields) append(name, value);
    append(emailField, email);
    append(passwordField, password);
    return out;
}

std::optional<std::string> ConsentForm::target(const std::string& pageURL) const {
    auto page = platform::http::URL::parse(pageURL);
    if (!page) return std::nullopt;
    std::string absolute;
    if (action.empty()) {
        // An empty action submits to the page's own address. An action starting with "//" names a
        // host, so it must not be appended to the page's origin as a path is.
        absolute = pageURL;
    } else if (action.starts_with("/") && !action.starts_with("//")) {
        absolute = page->origin() + action;
    } else {
        absolute = action;
    }
    auto resolved = platform::http::URL::parse(absolute);
    if (!resolved || resolved->origin() != page->origin()) return std::nullopt;
    return absolute;
}

}  // namespace tessel::devsignin
