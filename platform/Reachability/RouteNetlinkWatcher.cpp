/*
 * Works out reachability by dumping the kernel's links and routes and matching each default route
 * of the main table to its interface. Each dump uses a short-lived socket of its own. The
 * watcher's thread holds a second, subscribed socket that serves only as a wake-up: its messages
 * are discarded and the tables read afresh. The listener runs on that thread, which the destructor
 * joins, so a watcher must not be destroyed from inside a report.
 */
#include "Reachability/RouteNetlinkWatcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "Foundation/Error.h"

namespace platform::reachability {
namespace {

using foundation::Error;

[[noreturn]] void throwPosix(const char* what) {
    // Saved first, because building the message may itself change errno.
    int code = errno;
    throw Error(foundation::kPosixErrorDomain, code, std::string(what) + ": " + std::strerror(code));
}

bool isCellularName(const std::string& name) {
    return name.starts_with("wwan") || name.starts_with("rmnet");
}

struct Table {
    std::vector<NetworkLink> links;
    std::vector<DefaultRoute> routes;
};

void parseLink(const nlmsghdr* header, Table& table) {
    auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    NetworkLink link;
    link.index = info->ifi_index;
    // Both flags are needed: an Ethernet port with its cable out can stay IFF_UP while it loses
    // IFF_RUNNING.
    link.up = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
    link.loopback = info->ifi_flags & IFF_LOOPBACK;
    int length = static_cast<int>(IFLA_PAYLOAD(header));
    for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        // The name's length is bounded by the attribute's payload, so a missing terminator cannot
        // carry the read past it.
        if (attribute->rta_type == IFLA_IFNAME)
            link.name.assign(static_cast<const char*>(RTA_DATA(attribute)),
                             strnlen(static_cast<const char*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute)));
    }
    table.links.push_back(std::move(link));
}

void parseRoute(const nlmsghdr* header, Table& table) {
    auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    // A destination prefix of length 0 matches every address, which makes it a default route. The
    // type test drops defaults that reject or discard traffic, such as unreachable and blackhole
    // routes.
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
    // This header field is one byte wide. An id such as 1000 does not fit and comes in the
    // RTA_TABLE attribute, which overrides it below.
    unsigned tableId = route->rtm_table;
    // Collected first and added only after the loop, since the table id may still change with a
    // later attribute.
    std::vector<int> interfaces;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == RTA_TABLE) {
            tableId = *static_cast<const std::uint32_t*>(RTA_DATA(attribute));
        } else if (attribute->rta_type == RTA_OIF) {
            interfaces.push_back(*static_cast<const int*>(RTA_DATA(attribute)));
        } else if (attribute->rta_type == RTA_MULTIPATH) {
            // A multipath route lists its next hops here, and each contributes its own interface.
            auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
            int left = static_cast<int>(RTA_PAYLOAD(attribute));
            while (RTNH_OK(hop, left)) {
                interfaces.push_back(hop->rtnh_ifindex);
                // The size comes from the current hop, so it is subtracted before the pointer
                // moves on.
                left -= RTNH_ALIGN(hop->rtnh_len);
                hop = RTNH_NEXT(hop);
            }
        }
    }
    if (tableId != RT_TABLE_MAIN) return;
    for (int index : interfaces) table.routes.push_back({index});
}

// Sends one dump request and reads every answer up to its end.
bool dump(int fd, std::uint16_t type, Table& table) {
    struct {
        nlmsghdr header;
        union {
            rtmsg route;
            ifinfomsg link;
        } body;
    } request{};
    // The length covers only the body in use, not the whole union: 16 + 16 = 32 bytes for links,
    // 16 + 12 = 28 for routes.
    request.header.nlmsg_len = NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(rtmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    // Both bodies start with their address family.
    if (type == RTM_GETLINK)
        request.body.link.ifi_family = AF_UNSPEC;
    else
        request.body.route.rtm_family = AF_UNSPEC;
    if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) return false;

    alignas(nlmsghdr) char buffer[32768];
    // A dump may span several datagrams, so reading goes on until NLMSG_DONE. Stopping sooner
    // would leave the rest to be taken for the answer to the next dump on this socket.
    while (true) {
        ssize_t received = ::recv(fd, buffer, sizeof(buffer), 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        int left = static_cast<int>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) return true;
            if (header->nlmsg_type == NLMSG_ERROR) return false;
            if (header->nlmsg_type == RTM_NEWLINK) parseLink(header, table);
            if (header->nlmsg_type == RTM_NEWROUTE) parseRoute(header, table);
        }
    }
}

// With groups 0 the socket gets only answers to its own requests; otherwise it also receives the
// notifications of those multicast groups. Returns -1 on failure.
int openSocket(std::uint32_t groups) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

NetworkReachabilityStatus statusFromRoutes(const std::vector<NetworkLink>& links,
                                           const std::vector<DefaultRoute>& routes) {
    std::map<int, const NetworkLink*> byIndex;
    for (const auto& link : links) byIndex[link.index] = &link;
    bool wired = false, cellular = false;
    for (const auto& route : routes) {
        auto found = byIndex.find(route.interfaceIndex);
        // The two dumps are taken one after the other, so a route may name an interface the link
        // list lacks; it is skipped. With eth0 and wwan0 both up and holding default routes the
        // result is wired, and once eth0 goes down it is cellular.
        if (found == byIndex.end() || !found->second->up || found->second->loopback) continue;
        (isCellularName(found->second->name) ? cellular : wired) = true;
    }
    // Any usable non-cellular path is the one traffic prefers.
    if (wired) return NetworkReachabilityStatus::reachableEthernetOrWiFi;
    if (cellular) return NetworkReachabilityStatus::reachableCellular;
    return NetworkReachabilityStatus::notReachable;
}

std::optional<NetworkReachabilityStatus> RouteNetlinkWatcher::currentStatus() {
    int fd = openSocket(0);
    if (fd < 0) return std::nullopt;
    Table table;
    bool ok = dump(fd, RTM_GETLINK, table) && dump(fd, RTM_GETROUTE, table);
    ::close(fd);
    // A failed dump is reported as absent, not as notReachable, which would claim a lost network.
    if (!ok) return std::nullopt;
    return statusFromRoutes(table.links, table.routes);
}

RouteNetlinkWatcher::RouteNetlinkWatcher(Listener listener) : listener_(std::move(listener)) {
    events_ = openSocket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
    if (events_ < 0) throwPosix("Cannot watch the routing table");
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) {
        ::close(events_);
        throwPosix("Cannot create an eventfd");
    }
    // Started last, because run() uses both descriptors from its first moments.
    thread_ = std::thread([this] { run(); });
}

RouteNetlinkWatcher::~RouteNetlinkWatcher() {
    std::uint64_t one = 1;
    // An eventfd takes exactly eight bytes. The counter is never read back, so the descriptor
    // stays readable and the thread sees it at its next poll even when busy now.
    [[maybe_unused]] auto ignored = ::write(stop_, &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
    ::close(events_);
    ::close(stop_);
}

void RouteNetlinkWatcher::run() {
    // Subscribed before the first read, so no change between the two is missed.
    std::optional<NetworkReachabilityStatus> last = currentStatus();
    // After a failed first read, last stays empty, so the first successful read is reported
    // whatever it says.
    listener_(last.value_or(NetworkReachabilityStatus::unknown));
    alignas(nlmsghdr) char buffer[32768];
    while (true) {
        pollfd fds[2] = {{events_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the events, so a stop wins over pending changes.
        if (fds[1].revents) return;
        // Drain the whole batch (one change often brings several messages), then read once.
        // An overflow (ENOBUFS) only means notifications were lost: the re-read covers them.
        while (true) {
            ssize_t received = ::recv(events_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (received > 0 || (received < 0 && (errno == ENOBUFS || errno == EINTR))) continue;
            break;
        }
        auto status = currentStatus();
        // A failed read keeps the last status, and a batch that leaves the status alone, such as a
        // second default route over Wi-Fi beside Ethernet, is not reported.
        if (status && status != last) {
            last = status;
            listener_(*status);
        }
    }
}

}  // namespace platform::reachability
