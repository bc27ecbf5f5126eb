/*
 * Prints a fixed marker in place of a secret's value.
 */
#include "Domain/Partner/SecretText.h"

namespace tessel {

std::ostream& operator<<(std::ostream& out, const SecretText& /*text*/) {
    return out << "<redacted>";
}

}  // namespace tessel
