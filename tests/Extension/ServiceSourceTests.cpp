// The service the extension offers the application: its listeners, and a synchronisation asked
// for over the session bus by another process, which reaches the working set only from a caller
// of our own user.

#include <gtest/gtest.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "ExtensionFixture.h"
#include "FileProvider/DomainHostProtocol.h"
#include "FileProvider/DomainHostServer.h"
#include "FileProvider/Host/HostedServiceSource.h"
#include "FileProvider/ItemIdentifier.h"
#include "FileProviderServiceSource.h"
#include "Service/FileProviderServiceRemote.h"
#include "WorkingSetEnumerator.h"

namespace tessel::testing {
namespace {

namespace fp = platform::fileprovider;
using namespace std::chrono_literals;

class ServiceSource : public ExtensionFixture {
protected:
    std::shared_ptr<FileProviderServiceSource> offeredSource() {
        std::vector<std::shared_ptr<fp::FileProviderServiceSource>> sources;
        auto progress = extension->supportedServiceSources(fp::kWorkingSetContainerItemIdentifier,
                                                           [&](auto offered, fp::ErrorPtr error) {
                                                               EXPECT_FALSE(error);
                                                               sources = std::move(offered);
                                                           });
        EXPECT_EQ(progress->totalUnitCount(), 0);
        EXPECT_EQ(sources.size(), 1u);
        return sources.empty() ? nullptr
                               : std::dynamic_pointer_cast<FileProviderServiceSource>(sources.front());
    }

    // Serves the extension's service on a bus name of the test's own, as the domain's process
    // does; `callerUid` stands for the bus's answer about who calls.
    std::unique_ptr<fp::DomainHostServer> serve(const std::string& busName, std::optional<uid_t> callerUid) {
        fp::DomainHostServer::Handlers handlers;
        handlers.serviceSource =
            fp::hostedServiceSource(offeredSource(), FileProviderServiceRemote::kInterfaceName,
                                    FileProviderServiceRemote::kRequestSynchronization);
        handlers.serviceSource.name = busName;  // the domain identifier, made unique per test process
        return std::make_unique<fp::DomainHostServer>(busName, handlers,
                                                      [callerUid](const std::string&) { return callerUid; });
    }

    // Another process asks for a synchronisation, as the application does; its exit status.
    static int requestFromAnotherProcess(const std::string& busName, bool full) {
        ChildProcess client(
            "/usr/bin/dbus-send",
            {"--session", "--print-reply", "--dest=" + busName, fp::hostprotocol::kServiceObjectPath,
             std::string(FileProviderServiceRemote::kInterfaceName) + "." +
                 FileProviderServiceRemote::kRequestSynchronization,
             full ? "boolean:true" : "boolean:false"});
        return client.wait();
    }

    static std::string busName(const std::string& suffix) {
        return "com.veltiq.tessel.tests.ServiceSource.p" + std::to_string(getpid()) + "." + suffix;
    }
};

TEST_F(ServiceSource, EachListenerTakesOneConnection) {
    makeExtension();
    auto source = offeredSource();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->serviceName(), extension->domain().identifier);
    const auto first = source->makeListenerEndpoint(), second = source->makeListenerEndpoint();
    EXPECT_NE(first, second);
    EXPECT_EQ(source->listenerCount(), 2u);

    fp::ExportedService exported;
    EXPECT_TRUE(source->shouldAcceptNewConnection(first, exported));
    EXPECT_EQ(exported.interfaceName, FileProviderServiceRemote::kInterfaceName);
    fp::ExportedService again;
    EXPECT_FALSE(source->shouldAcceptNewConnection(first, again));  // used already
    EXPECT_FALSE(
        source->shouldAcceptNewConnection(fp::ListenerEndpoint{999'999}, again));  // never handed out
    EXPECT_TRUE(source->shouldAcceptNewConnection(second, again));
    EXPECT_EQ(source->listenerCount(), 0u);

    // The exported object forwards a normal request to the working set.
    LogRecorder log;
    exported.receive(FileProviderServiceRemote::kRequestSynchronization, false);
    ASSERT_EQ(manager->signals().size(), 1u);
    EXPECT_EQ(manager->signals()[0], fp::kWorkingSetContainerItemIdentifier);
    EXPECT_TRUE(log.contains(LogType::debug, "request synchronization"));
    EXPECT_FALSE(extension->workingSetEnumerator()->synchroDate().fullRequested());
}

TEST_F(ServiceSource, AFullRequestFromAnotherProcessReachesTheWorkingSet) {
    makeExtension();
    LogRecorder log;
    const std::string name = busName("Served");
    auto server = serve(name, ::getuid());
    ASSERT_EQ(requestFromAnotherProcess(name, true), 0);
    // The call is answered once the working set is signalled.
    ASSERT_EQ(manager->signals().size(), 1u);
    EXPECT_EQ(manager->signals()[0], fp::kWorkingSetContainerItemIdentifier);
    EXPECT_TRUE(extension->workingSetEnumerator()->synchroDate().fullRequested());
    EXPECT_TRUE(log.contains(LogType::debug, "request full synchronization"));

    // A second full request before any change run is the same one request; a normal one does
    // not take it back.
    ASSERT_EQ(requestFromAnotherProcess(name, true), 0);
    ASSERT_EQ(requestFromAnotherProcess(name, false), 0);
    EXPECT_EQ(manager->signals().size(), 3u);
    EXPECT_TRUE(extension->workingSetEnumerator()->synchroDate().fullRequested());
}

TEST_F(ServiceSource, ARequestFromAnotherUserIsRefused) {
    makeExtension();
    LogRecorder log;
    const std::string name = busName("Refusing");
    auto server = serve(name, ::getuid() + 1);
    EXPECT_NE(requestFromAnotherProcess(name, true), 0);
    // The refusal is the call's answer: nothing reached the extension before it.
    EXPECT_TRUE(manager->signals().empty());
    EXPECT_FALSE(extension->workingSetEnumerator()->synchroDate().fullRequested());
    EXPECT_FALSE(log.contains(LogType::debug, "request full synchronization"));
}

TEST_F(ServiceSource, ARequestAfterTheExtensionIsGoneIsDropped) {
    makeExtension();
    auto source = offeredSource();
    fp::ExportedService exported;
    ASSERT_TRUE(source->shouldAcceptNewConnection(source->makeListenerEndpoint(), exported));
    extension->invalidate();
    runner.reset();
    extension.reset();
    EXPECT_EQ(source->serviceName(), "");
    exported.receive(FileProviderServiceRemote::kRequestSynchronization, true);
    EXPECT_TRUE(manager->signals().empty());
}

}  // namespace
}  // namespace tessel::testing
