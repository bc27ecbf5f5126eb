#pragma once
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

// Root reads and writes any folder whatever its mode. While this lasts, the calling thread, and
// every thread it starts meanwhile, go by the modes as the folder's owner does, so a folder of
// mode 000 refuses them. A process that is not root is unchanged.
class WithoutFileAccessOverride {
public:
    WithoutFileAccessOverride() { set(false); }
    ~WithoutFileAccessOverride() { set(true); }
    WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
    WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

private:
    static void set(bool on) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) return;
        const std::uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        if (on)
            data[0].effective |= bits & data[0].permitted;
        else
            data[0].effective &= ~bits;
        ::syscall(SYS_capset, &header, data);
    }
};
