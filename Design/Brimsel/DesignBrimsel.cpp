/*
 * Hands out one DesignBrimsel resource bundle, built on the first call.
 */
#include "Design/Brimsel/DesignBrimsel.h"

namespace tessel::DesignBrimsel {

const design::ResourceBundle& bundle() {
    static const design::ResourceBundle shared("DesignBrimsel");
    return shared;
}

}  // namespace tessel::DesignBrimsel
