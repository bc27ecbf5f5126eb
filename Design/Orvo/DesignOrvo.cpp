/*
 * Supplies the single DesignOrvo bundle, created when first asked for.
 */
#include "Design/Orvo/DesignOrvo.h"

namespace tessel::DesignOrvo {

const design::ResourceBundle& bundle() {
    static const design::ResourceBundle shared("DesignOrvo");
    return shared;
}

}  // namespace tessel::DesignOrvo
