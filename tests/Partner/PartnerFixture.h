/*
 * Parses one literal JSON text and hands the tree to the caller, with no state kept between calls.
 * The text mixes filled, empty and half-filled values: web addresses next to an empty text and a
 * text that is no address, page entries with both languages, one or none, and lists with and
 * without elements. A test can therefore compare a round trip with the whole document, or change
 * one branch and see what follows. Whoever adds a key must add it in the form the encoder writes,
 * or such a comparison stops matching.
 */
#pragma once
// A partner configuration document with every branch present, in the canonical form our encoder
// writes back (no null, no undeclared key, durations as two-element arrays, empty records as {}).

#include <nlohmann/json.hpp>

namespace tessel::testing {

// Each call parses again and returns by value, so a test may edit its copy without touching what
// another test gets. The function is inline because several test sources may include this header
// in one program. Key order in the text carries no meaning: nlohmann::json compares objects by key
// and value, while the order inside arrays does count.
inline nlohmann::json fullPartnerDocument() {
    // Malformed text makes parse throw at run time, not at compile time, and the raw string ends
    // at the first closing parenthesis followed by a quote, so no value may contain that pair.
    // Some numbers need wide types: the second element of attemptInterval, 17446744073709551616,
    // is above the signed 64-bit maximum 9223372036854775807, while its first is -1. The full
    // maxSize, 10737418240, does not fit in 32 bits. The colour parts agree with their hex text:
    // #112233 goes with "17", "34" and "51", kept as texts and not as numbers.
    return nlohmann::json::parse(R"({
  "id": "partner-42",
  "config": {
    "applicationName": "Lumora",
    "mail": {"senderEmail": "no-reply@example.com", "senderName": "Lumora", "supportEmail": "help@example.com"},
    "client": {
      "android": {"url": "https://example.com/android"},
      "ios": {"url": "https://example.com/ios"},
      "web": {"url": "https://example.com"},
      "mac": {"url": "https://example.com/mac"},
      "windows": {"url": ""}
    },
    "urls": {
      "tos": {"fr": "https://example.com/fr/tos", "pt": "https://example.com/pt/tos"},
      "renew": {"fr": "https://example.com/fr/renew"},
      "support": {"fr": "https://example.com/fr/support", "pt": "https://example.com/pt/support"},
      "upgrade": {"pt": "https://example.com/pt/upgrade"},
      "roadmap": {},
      "subscription": {"fr": "not a url"},
      "forgottenPassword": {"pt": ""},
      "installation": {"fr": "https://example.com/fr/install"},
      "faq": {"fr": "https://example.com/fr/faq"}
    },
    "authentication": {
      "external": true,
      "tokenDuration": [195, 2884905626637434880],
      "activation": {
        "appPattern": {},
        "appRedirect": "lumora://auth",
        "issuer": "https://id.example.com",
        "loginUrl": "https://id.example.com/login",
        "logoutUrl": "https://id.example.com/logout",
        "maxSkewvar": 30,
        "verificationKey": "vk-secret-123"
      }
    },
    "theme": {
      "primaryColor": "#112233", "primaryColorR": "17", "primaryColorG": "34", "primaryColorB": "51",
      "secondaryColor": "#445566", "secondaryColorR": "68", "secondaryColorG": "85", "secondaryColorB": "102",
      "hideShareModule": false, "topbarBgColor": "#000000", "topbarFontColor": "#ffffff"
    },
    "file": {
      "acceptedMimeTypes": ["image/jpeg", "application/pdf"],
      "maxSize": {"free": 1073741824, "full": 10737418240, "typeConfigMap": {}}
    },
    "billing": {"type": "monthly"},
    "debug": {
      "uploadPath": {
        "absolute": true,
        "fileName": {},
        "fileSystem": {
          "fileStores": {}, "open": true, "readOnly": false, "rootDirectories": {},
          "separator": "/", "userPrincipalLookupService": {}
        }
      },
      "nameCount": 3,
      "parent": {},
      "root": {}
    },
    "device": {"maxCount": 5},
    "firebaseCredentialsPath": "/etc/firebase.json",
    "longPolling": {"retryAfter": [0, 1000000000000000000], "timeout": [3, 4659767778871345152]},
    "notifications": {
      "accountCreated": true,
      "accountExpired": [
        {"chronology": {"calendarType": "iso8601", "id": "ISO"}, "days": 1, "months": 0, "negative": false,
         "units": [{"dateBased": true, "duration": [4683, 13897502818169782272], "durationEstimated": false,
                    "timeBased": false},
                   {"dateBased": true, "durationEstimated": true, "timeBased": false}],
         "years": 0, "zero": false}
      ],
      "accountExpiring": [],
      "sendMobileAppsMailAfterCreation": {"chronology": {"calendarType": "iso8601", "id": "ISO"}, "days": 0,
        "months": 0, "negative": false, "units": [], "years": 0, "zero": true}
    },
    "products": {"defaultProvisionning": 20, "monthlyProvisionning": [100, 200], "unlimited": [],
                 "yearlyProvisionning": [1000]},
    "provisioningCredentials": {"login": "provisioner", "maskedPassword": "pw-secret-456"},
    "push": {
      "apple": {"apnCertificatePassword": "apn-secret-789", "apnCertificatePath": "/certs/apn.p12",
                "apnHost": "gateway.push.example.com"},
      "google": {"apiKey": "google-key-abc", "healthToken": "health-token-def"},
      "ttl": [1, 11553255926290448384]
    },
    "reseller": -7,
    "security": {
      "allowedMailDomains": ["example.com"],
      "attemptInterval": [-1, 17446744073709551616],
      "fileEncryptionKeyLength": 256,
      "maxAttempts": 5,
      "storageAlgorithm": {"cipherMode": "CBC", "keySize": 256, "mode": {"name": "CBC"},
                           "padding": {"name": "PKCS5Padding"}, "providerName": "BC",
                           "transformation": "AES/CBC/PKCS5Padding"},
      "trustedAddresses": [
        {"inclusiveHostCount": false,
         "info": {"address": "10.0.0.0", "addressCount": 2, "allAddresses": ["10.0.0.1", "10.0.0.2"],
                  "broadcastAddress": "10.0.0.3", "cidrSignature": "10.0.0.0/30", "highAddress": "10.0.0.2",
                  "lowAddress": "10.0.0.1", "netmask": "255.255.255.252", "networkAddress": "10.0.0.0"}}
      ]
    },
    "share": {"importScheme": "lumora", "maxAccess": 10, "nbVisibleItems": 0},
    "site": {"akamaiFFUHost": "ffu.example.com", "baseHref": "/", "port": 443, "publicIp": "203.0.113.7",
             "shortenerUrl": "https://s.example.com"},
    "subscription": 2,
    "supervisorWorkspace": 9,
    "workspaceName": "main"
  }
})");
}

}  // namespace tessel::testing
