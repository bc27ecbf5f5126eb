/*
 * Keeps the DesignQuibaLumora bundle in a function-local static, shared by every caller.
 */
#include "Design/QuibaLumora/DesignQuibaLumora.h"

namespace tessel::DesignQuibaLumora {

const design::ResourceBundle& bundle() {
    static const design::ResourceBundle shared("DesignQuibaLumora");
    return shared;
}

}  // namespace tessel::DesignQuibaLumora
