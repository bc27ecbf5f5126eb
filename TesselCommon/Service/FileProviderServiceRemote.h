#pragma once
// The one call the sync extension's service accepts from the application, shared by both ends:
// a one-way request to synchronise, full or not. The application sends it over the extension's
// service connection; the extension's service source implements it.

#include <string>

namespace tessel {

class FileProviderServiceRemote {
public:
    // The interface the extension's service exports, and its one member (one flag, no reply).
    static constexpr const char* kInterfaceName = "com.veltiq.tessel.FileProviderServiceRemote";
    static constexpr const char* kRequestSynchronization = "requestSynchronization";

    virtual ~FileProviderServiceRemote() = default;
    virtual void requestSynchronization(bool full) = 0;
};

}  // namespace tessel
