/*
 * Gives all callers the same DesignLumora bundle, constructed on first use.
 */
#include "Design/Lumora/DesignLumora.h"

namespace tessel::DesignLumora {

const design::ResourceBundle& bundle() {
    static const design::ResourceBundle shared("DesignLumora");
    return shared;
}

}  // namespace tessel::DesignLumora
