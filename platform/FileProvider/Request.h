#pragma once
// Who asked for a request: the file manager showing the folder to the user, the system on its own
// account (indexing, background sync), or anything else. The extension derives a task priority
// from it.

namespace platform::fileprovider {

struct Request {
    bool isFileViewerRequest = false;
    bool isSystemRequest = false;

    static Request fileViewer() { return {true, false}; }
    static Request system() { return {false, true}; }
    static Request other() { return {}; }
};

}  // namespace platform::fileprovider
