// The fake's item routes: tree, transfers, names, bin and quota, as the client's operations use
// them.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "FakeService.h"
#include "FakeServiceClient.h"
#include "Text.h"

namespace tessel::test {
namespace {

using nlohmann::json;

// What an item's sha1 field should hold: the base64 text of the 20 raw digest bytes, 28 characters
// long, not the usual hex digits.
std::string sha1Base64(const std::string& data) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return fakeservice::base64(digest, sizeof digest);
}

// "2024-01-02T03:04:05Z": digits where digits go, these separators, nothing more.
bool serviceDateForm(const std::string& text) {
    // A d stands for a digit and any other character for itself. Only the form is checked:
    // "2024-99-99T99:99:99Z" passes, while "2024-1-02T03:04:05Z" is one character short and fails
    // on its length.
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // The cast matters because isdigit is undefined for negative values, which the bytes of an
        // accented letter can be where char is signed.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    }
    return true;
}

// The fake is new for each test, so the root folder starts empty and the tests can count children
// and used bytes from zero.
class FakeItemTest : public ::testing::Test {
protected:
    FakeService fake;
    FakeServiceClient api{fake, fake.accessToken()};
    int64_t root = api.rootId();
};

TEST_F(FakeItemTest, uploadKeepsTheSentDateAndNameAndAnswersTheItemRecord) {
    // 300004 bytes in all. The differing last four make a lost or shortened end visible in the
    // comparison of the contents.
    std::string contents(300000, 'x');
    contents += "tail";
    json item = api.upload(root, "été 1.jpg", contents, "2024-01-02T03:04:05Z");
    EXPECT_TRUE(item["id"].is_number_integer());
    EXPECT_EQ(item["parentId"], root);
    EXPECT_EQ(item["name"], "été 1.jpg");
    EXPECT_EQ(item["size"], int64_t(contents.size()));
    EXPECT_EQ(item["isDir"], false);
    EXPECT_EQ(item["modificationDate"], "2024-01-02T03:04:05Z");
    EXPECT_EQ(item["sha1"], sha1Base64(contents));
    // The contents are nothing like a picture, so the type has to come from the ending of the
    // name.
    EXPECT_EQ(item["mimeType"], "image/jpeg");

    // The content type header on a request without a body must not keep the file from being sent.
    auto download =
        api.get("/item/" + std::to_string(item["id"].get<int64_t>()), {{"Content-Type", "application/json"}});
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->body, contents);

    json info = api.json(api.get("/item/" + std::to_string(item["id"].get<int64_t>()) + "/information"));
    // The information route must give the very record that the upload answered with, field for
    // field.
    EXPECT_EQ(info, item);
}

TEST_F(FakeItemTest, datesAreSentInTheServiceFormAndUploadsWithoutADateGetNow) {
    json folder = api.createFolder(root, "Docs");
    // No date is sent, so the fake has to supply one; only its form is checked below, not how near
    // it is to now.
    json file = api.upload(root, "a.txt", "abc");
    for (const json& item : {folder, file}) {
        std::string date = item["modificationDate"];
        EXPECT_TRUE(serviceDateForm(date)) << date;
    }
    auto refused = api.post(
        "/item/" + std::to_string(root) + "/file", "abc", "application/octet-stream",
        {{"Content-Disposition", "attachment; filename=b.txt"}, {"X-Modification-Date", "yesterday"}});
    // A date that cannot be read refuses the upload; it is not replaced with the present time.
    EXPECT_EQ(refused->status, 400);
}

TEST_F(FakeItemTest, uploadingAnExistingNameReplacesTheContentsUnderTheSameId) {
    json first = api.upload(root, "notes.txt", "one", "2024-01-02T03:04:05Z");
    json second = api.upload(root, "notes.txt", "second version", "2024-02-03T04:05:06Z");
    EXPECT_EQ(second["id"], first["id"]);
    EXPECT_EQ(second["size"], 14);
    EXPECT_EQ(second["modificationDate"], "2024-02-03T04:05:06Z");
    // The item id stays while the version id changes, which lets a client tell new contents from
    // an untouched file.
    EXPECT_NE(second["lastVersionId"], first["lastVersionId"]);
    EXPECT_EQ(api.get("/item/" + std::to_string(first["id"].get<int64_t>()))->body, "second version");
    // Still one child: the second upload replaced the file and did not put another beside it.
    EXPECT_EQ(api.children(root).size(), 1u);
}

TEST_F(FakeItemTest, nameRulesAnswerTheServiceCodes) {
    api.createFolder(root, "Docs");
    api.upload(root, "a.txt", "abc");
    struct Case {
        const char* name;
        std::string folderName;
        int status;
        std::string code;
    };
    // Two codes are told apart: 00402 for a name already taken, by a folder or by a file, and
    // 00428 for a name that is not allowed at all.
    const Case cases[] = {
        {"same folder name", "Docs", 400, "00402"},
        {"name of a file", "a.txt", 400, "00402"},
        {"empty", "", 400, "00428"},
        {"dot dot", "..", 400, "00428"},
        {"slash", "a/b", 400, "00428"},
        {"control character", "a\nb", 400, "00428"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Building the body with the JSON library escapes the line break in the last name, so the
        // request stays valid JSON and it is the name that gets refused.
        auto answer = api.post("/item/" + std::to_string(root) + "/folder",
                               json{{"name", c.folderName}}.dump(), "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->get_header_value("x-error-code"), c.code);
    }
    // Uploading over a file replaces it, but a folder of that name is in the way and is never
    // overwritten.
    auto fileOverFolder = api.post("/item/" + std::to_string(root) + "/file", "x", "application/octet-stream",
                                   {{"Content-Disposition", "attachment; filename=Docs"}});
    EXPECT_EQ(fileOverFolder->status, 400);
    EXPECT_EQ(fileOverFolder->get_header_value("x-error-code"), "00402");
}

TEST_F(FakeItemTest, namesAreDataNeverPathsOnTheFakesDisk) {
    // Names that would escape a folder if they were used as paths are stored as plain text.
    const std::string names[] = {"..%2F..%2Fescape", "a%41b", "back\\slash", "~tmp", ".hidden", "x;y=z&w"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        json item = api.upload(root, name, "data");
        // The name must come back character for character. Decoding "%2F" or "%41" once too often
        // would change it.
        EXPECT_EQ(item["name"], name);
    }
    // Files directly in the blobs folder may have only digits for names, so no part of an item's
    // name can have reached the disk there.
    for (auto& entry : std::filesystem::recursive_directory_iterator(fake.stateDir())) {
        std::string file = entry.path().filename().string();
        if (entry.path().parent_path().filename() == "blobs") {
            EXPECT_TRUE(std::all_of(file.begin(), file.end(), ::isdigit)) << file;
        }
    }
    // Where the first name would lead if it were decoded and used as a path: two levels up from
    // the blobs folder is the folder that holds the state folder.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(fake.stateDir()).parent_path() / "escape"));
}

TEST_F(FakeItemTest, renameNeedsTheRenameMediaTypeAndTheItemIdHeader) {
    json file = api.upload(root, "old.txt", "abc", "2024-01-02T03:04:05Z");
    std::string id = std::to_string(file["id"].get<int64_t>());
    // The whole record is sent back with only its name changed.
    json renamed = file;
    renamed["name"] = "new.txt";

    // The header is right here and only the media type is wrong; the next call has it the other
    // way round, so each refusal has a single cause.
    auto wrongType = api.put("/item/" + id, renamed.dump(), "application/json", {{"itemId", id}});
    EXPECT_EQ(wrongType->status, 415);
    auto noHeader = api.put("/item/" + id, renamed.dump(), "application/vnd.tessel.rename+json");
    EXPECT_EQ(noHeader->status, 400);

    json answer = api.json(
        api.put("/item/" + id, renamed.dump(), "application/vnd.tessel.rename+json", {{"itemId", id}}));
    EXPECT_EQ(answer["name"], "new.txt");
    EXPECT_EQ(answer["id"], file["id"]);
    // A rename is no content change: the file keeps its date.
    EXPECT_EQ(answer["modificationDate"], "2024-01-02T03:04:05Z");
}

TEST_F(FakeItemTest, moveTakesIdTextsAndAnswersTheMovedItems) {
    json folder = api.createFolder(root, "Target");
    json file = api.upload(root, "f.txt", "abc");
    json body = {{"destination", std::to_string(folder["id"].get<int64_t>())},
                 {"items", {std::to_string(file["id"].get<int64_t>())}}};
    json moved = api.json(api.post("/item/move", body.dump(), "application/json"));
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0]["parentId"], folder["id"]);

    // Moving the file back to the root would be allowed, so the 400 can only come from sending the
    // ids as numbers.
    json numbers = {{"destination", root}, {"items", {file["id"]}}};
    EXPECT_EQ(api.post("/item/move", numbers.dump(), "application/json")->status, 400);
    // A folder placed inside itself would no longer hang on the root, so the move is refused.
    json intoItself = {{"destination", std::to_string(folder["id"].get<int64_t>())},
                       {"items", {std::to_string(folder["id"].get<int64_t>())}}};
    EXPECT_EQ(api.post("/item/move", intoItself.dump(), "application/json")->status, 400);
}

TEST_F(FakeItemTest, deleteMovesToTheBinAndEmptyingTheBinFreesTheSpace) {
    json folder = api.createFolder(root, "Old");
    json inner = api.upload(folder["id"], "inner.bin", std::string(1000, 'a'));
    api.upload(root, "kept.bin", std::string(10, 'k'));
    // 1000 bytes inside the folder and 10 beside it.
    EXPECT_EQ(api.json(api.get("/account"))["diskQuotaDTX"]["usedSpace"], 1010);

    json deleted =
        api.json(api.post("/item/delete", json::array({std::to_string(folder["id"].get<int64_t>())}).dump(),
                          "application/json"));
    // The answer lists only the item that was asked for, not what went with it.
    EXPECT_EQ(deleted.size(), 1u);
    // The inner file was not named in the request but must be gone with its folder.
    for (const json& gone : {folder, inner}) {
        EXPECT_EQ(api.get("/item/" + std::to_string(gone["id"].get<int64_t>()) + "/information")->status,
                  404);
    }
    json quota = api.json(api.get("/account"))["diskQuotaDTX"];
    EXPECT_EQ(quota["binSpace"], 1000);
    EXPECT_EQ(quota["usedSpace"], 1010);  // the bin counts as used until emptied

    auto emptied = api.del("/item/bin", {{"Content-Type", "application/json"}});
    ASSERT_TRUE(emptied);
    EXPECT_EQ(emptied->status, 200);
    EXPECT_TRUE(emptied->body.empty());
    quota = api.json(api.get("/account"))["diskQuotaDTX"];
    EXPECT_EQ(quota["binSpace"], 0);
    // 1010 less the 1000 bytes that were in the bin.
    EXPECT_EQ(quota["usedSpace"], 10);
}

TEST_F(FakeItemTest, anotherUsersItemsAreNotFound) {
    json mine = api.upload(root, "mine.txt", "secret");
    fake.addUser("other@lumora.test", "pw");
    FakeServiceClient other(fake, fake.accessToken("other@lumora.test"));
    std::string id = std::to_string(mine["id"].get<int64_t>());
    // Another user's item is answered just like an id that does not exist: 404, not a refusal that
    // would confirm it is there.
    EXPECT_EQ(other.get("/item/" + id + "/information")->status, 404);
    EXPECT_EQ(other.get("/item/" + id)->status, 404);
    EXPECT_EQ(other.post("/item/delete", json::array({id}).dump(), "application/json")->status, 404);
}

TEST_F(FakeItemTest, listingPagesAndTheThreeSortOrders) {
    // The dates run in another order than the names, so sorting by the wrong key shows up in the
    // lists below.
    api.upload(root, "b.txt", "1", "2024-01-03T00:00:00Z");
    api.upload(root, "a.jpg", "1", "2024-01-01T00:00:00Z");
    api.createFolder(root, "c");
    api.upload(root, "d.txt", "1", "2024-01-02T00:00:00Z");
    auto names = [](const json& list) {
        std::vector<std::string> out;
        for (auto& item : list) out.push_back(item["name"]);
        return out;
    };
    using Names = std::vector<std::string>;
    // Without a page number the first page is given.
    EXPECT_EQ(names(api.children(root, "size=2&sort=name,asc")), (Names{"a.jpg", "b.txt"}));
    // Pages count from 0, so page 1 with size 2 holds the third and fourth items.
    EXPECT_EQ(names(api.children(root, "page=1&size=2&sort=name,asc")), (Names{"c", "d.txt"}));
    // A page past the end is an empty list, not an error.
    EXPECT_EQ(names(api.children(root, "page=2&size=2&sort=name,asc")), Names{});
    // The folder has the date of its making, later than the files' dates in 2024, so it comes
    // first and the files follow from index 1.
    json byDate = api.children(root, "size=10&sort=lastModified,desc");
    EXPECT_EQ(names(byDate)[1], "b.txt");
    EXPECT_EQ(names(byDate)[2], "d.txt");
    EXPECT_EQ(names(byDate)[3], "a.jpg");
    EXPECT_EQ(names(api.children(root, "size=10&sort=itemType,asc"))[0], "c");
    EXPECT_EQ(api.get("/item/" + std::to_string(root) + "/children?size=10&sort=bogus")->status, 400);

    json all = api.json(api.get("/items?size=3"));
    json rest = api.json(api.get("/items?page=1&size=3"));
    // Pages of 3 and 1 make up the four items; the root itself is not listed.
    EXPECT_EQ(all.size() + rest.size(), 4u);
}

TEST_F(FakeItemTest, searchFindsByNameWithParentsAndSpecialIsNullUntilSet) {
    json folder = api.createFolder(root, "Photos");
    api.upload(folder["id"], "Holiday été.jpg", "x");
    // The query is encoded byte by byte from UTF-8, so "été" travels as %C3%A9t%C3%A9.
    json result = api.json(api.get("/item/search?q=" + fakeservice::percentEncode("été")));
    ASSERT_EQ(result["items"].size(), 1u);
    EXPECT_EQ(result["items"][0]["name"], "Holiday été.jpg");
    EXPECT_EQ(result["parents"][0]["id"], folder["id"]);
    EXPECT_EQ(result["truncated"], false);

    auto special = api.get("/item/special");
    EXPECT_EQ(special->status, 200);
    // An unset special folder is a success with the JSON value null, not a 404, so a client has to
    // expect null there.
    EXPECT_EQ(special->body, "null");
    fake.adminPost("/__admin/special", {{"name", "Partages"}});
    EXPECT_EQ(api.json(api.get("/item/special"))["name"], "Partages");
}

TEST_F(FakeItemTest, configAndAccountUseTheClientsKeySpellings) {
    json config = api.json(api.get("/config"));
    for (const char* key : {"rootItemId", "rootItem", "userId", "userMail", "lastModificationId"}) {
        EXPECT_TRUE(config.contains(key)) << key;
    }
    EXPECT_EQ(config["rootItem"]["id"], config["rootItemId"]);
    json account = api.json(api.get("/account"));
    // The account spells the key userID where the config has userId. JSON keys are case-sensitive,
    // so a client reading the wrong one finds nothing.
    EXPECT_TRUE(account.contains("userID"));
    EXPECT_FALSE(account.contains("userId"));
    for (const char* key : {"binSpace", "maxSpace", "usedSpace", "memberSpace"}) {
        EXPECT_TRUE(account["diskQuotaDTX"][key].is_number_integer()) << key;
    }
    json partner = api.json(api.get("/partner/properties"));
    EXPECT_TRUE(partner["config"]["applicationName"].is_string());
    EXPECT_TRUE(partner["config"]["urls"]["support"]["fr"].is_string());
}

TEST_F(FakeItemTest, seedingFillsFoldersWithDistinctDownloadableFilesOrNothing) {
    json seeded = fake.adminPost("/__admin/seed", {{"folders", 3}, {"files", 4}, {"size", 100}});
    // The files setting counts per folder: 3 folders with 4 files each make 12.
    EXPECT_EQ(seeded["files"], 12);
    json folders = api.children(root);
    ASSERT_EQ(folders.size(), 3u);
    // Folders and files are numbered from 0, so the third folder is "seed 2" and the second file
    // "file 1.bin".
    EXPECT_EQ(folders[2]["name"], "seed 2");
    EXPECT_EQ(folders[2]["filesCount"], 4);
    json files = api.children(folders[2]["id"]);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[1]["name"], "file 1.bin");
    EXPECT_EQ(files[1]["size"], 100);
    auto download = api.get("/item/" + std::to_string(files[1]["id"].get<int64_t>()));
    ASSERT_TRUE(download);
    EXPECT_EQ(download->body.size(), 100u);
    EXPECT_EQ(files[1]["sha1"], sha1Base64(download->body));
    // Seeded files differ in contents, so a client that mixes up two of them can be caught by the
    // hash.
    EXPECT_NE(files[0]["sha1"], files[1]["sha1"]);
    // 12 files of 100 bytes.
    EXPECT_EQ(api.json(api.get("/account"))["diskQuotaDTX"]["usedSpace"], 1200);

    // A taken name or a full account refuses the whole seeding.
    EXPECT_THROW(fake.adminPost("/__admin/seed", {{"folders", 3}, {"files", 1}}), std::runtime_error);
    // 1200 bytes are in use, so one more file of 100 would fit exactly and the second would not.
    // The refusal must therefore come before anything is made, and the new prefix rules out a
    // clash of names as its cause.
    fake.adminPost("/__admin/settings", {{"maxSpace", 1300}});
    EXPECT_THROW(
        fake.adminPost("/__admin/seed", {{"prefix", "more"}, {"folders", 2}, {"files", 1}, {"size", 100}}),
        std::runtime_error);
    // Still the three folders of the first seeding: neither refused call left a part of its work
    // behind.
    EXPECT_EQ(api.children(root).size(), 3u);
}

TEST_F(FakeItemTest, quotaRefusesAnUploadThatDoesNotFit) {
    fake.adminPost("/__admin/settings", {{"maxSpace", 100}});
    api.upload(root, "fits.bin", std::string(60, 'a'));
    // Each file would fit alone, but 60 + 60 = 120 exceeds the 100 allowed, so what is already
    // stored has to be counted.
    auto refused =
        api.post("/item/" + std::to_string(root) + "/file", std::string(60, 'b'), "application/octet-stream",
                 {{"Content-Disposition", "attachment; filename=big.bin"}});
    EXPECT_EQ(refused->status, 507);
    // The refused upload leaves no item behind.
    EXPECT_EQ(api.children(root).size(), 1u);
}

}  // namespace
}  // namespace tessel::test
