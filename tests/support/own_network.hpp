#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace pelloran_test {

// For a child process of a test: a network of its own (a loopback only, brought up) and a
// resolv.conf of its own, `resolv_conf` bind-mounted over /etc/resolv.conf, naming a server on
// 127.0.0.1:53 that hears every question and answers none, so that a host name lookup hangs
// for as long as the resolver's own time limit. False when such a network cannot be made (no
// privilege for the namespaces); the caller then skips.
inline bool enter_own_network_with_a_silent_resolver(const char* resolv_conf)
{
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolv_conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &lo) != 0) {
        return false;
    }
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    // Left open for the child's life: the resolver's questions arrive here and stay unanswered.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in dns{};
    dns.sin_family = AF_INET;
    dns.sin_port = htons(53);
    dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::ioctl(control, SIOCSIFFLAGS, &lo) == 0 && silent >= 0 &&
           ::bind(silent, reinterpret_cast<const sockaddr*>(&dns), sizeof dns) == 0;
}

// A folder of the test's own under /tmp that holds the resolv.conf for
// `enter_own_network_with_a_silent_resolver`: the silent server on 127.0.0.1 and the resolver's
// `options` line (its time limit). Removed, with whatever the test put beside it, when it goes.
class ResolverFolder {
public:
    explicit ResolverFolder(const std::string& options)
    {
        char name[] = "/tmp/pelloran-dns-XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            return;
        }
        folder_ = name;
        std::ofstream(conf_path()) << "nameserver 127.0.0.1\noptions " << options << "\n";
    }
    ~ResolverFolder()
    {
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    ResolverFolder(const ResolverFolder&) = delete;
    ResolverFolder& operator=(const ResolverFolder&) = delete;

    bool made() const { return !folder_.empty(); }
    // A file of that name in the folder.
    std::string path(const std::string& name) const { return folder_ + "/" + name; }
    std::string conf_path() const { return path("resolv.conf"); }

private:
    std::string folder_;
};

} // namespace pelloran_test
