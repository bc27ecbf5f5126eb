/*
 * Models the security section as nested records. Security holds the limits, one StorageAlgorithm
 * and a list of TrustedAddresses, each of which wraps a TrustedAddressesInfo. Every record lists
 * its JSON keys in codingFields and marks them all as required, so one key missing at any depth,
 * even in a single list element, fails the decoding of the whole section.
 */
#pragma once
// The partner's security settings: sign-in attempt limits, the storage cipher and the trusted
// address blocks. Every field is required; we read none of them. Addresses stay text: we neither
// parse them nor check `addressCount` against `allAddresses`.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "Domain/Coding/JsonCodec.h"
#include "Domain/Partner/Duration.h"

namespace tessel {

// Records, not enumerations: the service sends {"name": ...} with names we do not list.
struct StorageAlgorithmMode {
    std::string name;

    // A single field still comes in a tuple, so this record has the same form as the larger ones.
    static constexpr auto codingFields() {
        return std::tuple{coding::required("name", &StorageAlgorithmMode::name)};
    }
};

// The same shape as StorageAlgorithmMode but a type of its own, so the compiler rejects a mode
// assigned where a padding belongs.
struct StorageAlgorithmPadding {
    std::string name;

    static constexpr auto codingFields() {
        return std::tuple{coding::required("name", &StorageAlgorithmPadding::name)};
    }
};

// `cipherMode` is plain text while `mode` is an object with a name. They are separate keys, and
// nothing here compares them with each other or with `transformation`.
struct StorageAlgorithm {
    std::string cipherMode;
    // The zero covers a record built in code. Decoding never falls back on it, because the key is
    // required.
    std::int64_t keySize = 0;
    StorageAlgorithmMode mode;
    StorageAlgorithmPadding padding;
    std::string providerName;
    std::string transformation;

    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{required("cipherMode", &StorageAlgorithm::cipherMode),
                          required("keySize", &StorageAlgorithm::keySize),
                          required("mode", &StorageAlgorithm::mode),
                          required("padding", &StorageAlgorithm::padding),
                          required("providerName", &StorageAlgorithm::providerName),
                          required("transformation", &StorageAlgorithm::transformation)};
    }
};

// The texts describe one address block in several ways, and no member is computed from another.
// Code that changes one of them must update the rest itself.
struct TrustedAddressesInfo {
    std::string address;
    std::int64_t addressCount = 0;
    std::vector<std::string> allAddresses;
    std::string broadcastAddress;
    std::string cidrSignature;
    std::string highAddress;
    std::string lowAddress;
    std::string netmask;
    std::string networkAddress;

    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{required("address", &TrustedAddressesInfo::address),
                          required("addressCount", &TrustedAddressesInfo::addressCount),
                          required("allAddresses", &TrustedAddressesInfo::allAddresses),
                          required("broadcastAddress", &TrustedAddressesInfo::broadcastAddress),
                          required("cidrSignature", &TrustedAddressesInfo::cidrSignature),
                          required("highAddress", &TrustedAddressesInfo::highAddress),
                          required("lowAddress", &TrustedAddressesInfo::lowAddress),
                          required("netmask", &TrustedAddressesInfo::netmask),
                          required("networkAddress", &TrustedAddressesInfo::networkAddress)};
    }
};

// The flag sits beside `info` on the wire, not inside it, which is why the block needs this outer
// record.
struct TrustedAddresses {
    bool inclusiveHostCount = false;
    TrustedAddressesInfo info;

    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{required("inclusiveHostCount", &TrustedAddresses::inclusiveHostCount),
                          required("info", &TrustedAddresses::info)};
    }
};

// The two lists are not optional, so a document without domains or trusted blocks has to send an
// empty list; leaving out the key is an error.
struct Security {
    std::vector<std::string> allowedMailDomains;
    Duration attemptInterval;
    std::int64_t fileEncryptionKeyLength = 0;
    // Zero is only the value of a record that was not decoded, so it should not be read as a limit
    // sent by the service.
    std::int64_t maxAttempts = 0;
    StorageAlgorithm storageAlgorithm;
    std::vector<TrustedAddresses> trustedAddresses;

    // Each entry's text must match the service's spelling exactly, since a misspelt required key
    // would make every document fail.
    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{required("allowedMailDomains", &Security::allowedMailDomains),
                          required("attemptInterval", &Security::attemptInterval),
                          required("fileEncryptionKeyLength", &Security::fileEncryptionKeyLength),
                          required("maxAttempts", &Security::maxAttempts),
                          required("storageAlgorithm", &Security::storageAlgorithm),
                          required("trustedAddresses", &Security::trustedAddresses)};
    }
};

}  // namespace tessel
