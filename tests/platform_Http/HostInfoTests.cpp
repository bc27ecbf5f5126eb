// What the service is told about this machine: the device id, from systemd's machine id or, on a
// system without one, from D-Bus's.

#include <gtest/gtest.h>
#include <systemd/sd-id128.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Http/HostInfo.h"
#include "TemporaryFolder.h"

namespace platform::http {
namespace {

namespace fs = std::filesystem;

class HostInfoTest : public ::testing::Test {
protected:
    void TearDown() override { HostInfo::setMachineIdFilesForTesting(std::nullopt); }

    fs::path write(const std::string& name, const std::string& text) {
        const auto path = folder.path() / name;
        std::ofstream(path) << text;
        return path;
    }

    tessel::testing::TemporaryFolder folder;
};

TEST_F(HostInfoTest, TheDeviceIdComesFromSystemdsMachineIdElseFromDBuss) {
    const auto systemd = write("etc-machine-id", "0123456789abcdef0123456789abcdef\n");
    const auto dbus = write("dbus-machine-id", "fedcba9876543210fedcba9876543210\n");
    const auto uninitialised = write("uninitialised", "uninitialized\n");
    const auto empty = write("empty", "");
    const auto missing = folder.path() / "missing";
    // The application-specific ids of the two machine ids above (HMAC-SHA256 as systemd derives
    // them, marked as version 4 UUIDs).
    const std::string fromSystemd = "bd2f99361b984b198e96baa5bf7dad52";
    const std::string fromDBus = "d8b1c31c58f448c0a646f3ec7eaafb62";
    struct Case {
        const char* name;
        std::vector<fs::path> files;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"systemd's first", {systemd, dbus}, fromSystemd},
        {"D-Bus's when systemd's is missing", {missing, dbus}, fromDBus},
        {"D-Bus's when systemd's is not yet written", {uninitialised, dbus}, fromDBus},
        {"D-Bus's when systemd's is empty", {empty, dbus}, fromDBus},
        {"none when neither is there", {missing, uninitialised}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostInfo::setMachineIdFilesForTesting(c.files);
        EXPECT_EQ(HostInfo::applicationSpecificMachineId(), c.expected);
    }
}

TEST_F(HostInfoTest, OnAMachineWithSystemdTheIdIsSystemdsOwnApplicationSpecificId) {
    // The same device id as releases that asked systemd for it: an existing device keeps its id.
    sd_id128_t machine;
    if (sd_id128_get_machine(&machine) < 0) GTEST_SKIP() << "no /etc/machine-id on this machine";
    sd_id128_t expected;
    ASSERT_GE(sd_id128_get_machine_app_specific(
                  SD_ID128_MAKE(6b, 2e, 91, 0c, 4f, d3, 4a, 57, 9e, 18, 3c, a4, 70, 5b, e2, 11), &expected),
              0);
    char text[SD_ID128_STRING_MAX];
    EXPECT_EQ(HostInfo::applicationSpecificMachineId(), std::string(sd_id128_to_string(expected, text)));
}

}  // namespace
}  // namespace platform::http
