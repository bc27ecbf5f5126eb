/*
 * Returns a reference to one DesignQuellinCloud bundle that lives until program exit.
 */
#include "Design/QuellinCloud/DesignQuellinCloud.h"

namespace tessel::DesignQuellinCloud {

const design::ResourceBundle& bundle() {
    static const design::ResourceBundle shared("DesignQuellinCloud");
    return shared;
}

}  // namespace tessel::DesignQuellinCloud
