#pragma once
// The partner web pages the repository can keep an address for. Only `support` and `upgrade` are
// ever filled in; the others name pages of the partner configuration that the client does not use.

namespace tessel {

enum class PartnerURLKey {
    termsOfService,
    renew,
    support,
    upgrade,
    roadmap,
    subscription,
    forgottenPassword,
    installation,
    faq,
};

}  // namespace tessel
