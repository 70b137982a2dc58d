// Interoperability with a real peer: Debian's wireguard-go, run as the server in a
// network namespace that this test creates (unique names from the pid, removed at
// the end). The engine's datagrams go to 127.0.0.1 inside that namespace; the ICMP
// echo requests are built here and the server's kernel answers them.
//
// Needs root (network namespaces); reports itself skipped, saying why, where a
// namespace cannot be made.
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// posix_spawnp passes this to the child, so spawned programs inherit the test's environment.
extern char** environ;

using wgtest::bytes;

namespace {

// The server's listen port, set by wg set in set_up and used as the destination of every engine
// socket.
constexpr std::uint16_t server_port = 51820;
constexpr std::uint8_t server_v4[4] = {10, 77, 0, 1};
// Client addresses: .2 without preshared key, .3 with one, .4 answers the server.
const char* const server_v6 = "fd77::1";

// Runs a program and waits for it; its output goes to `log` when given.
int run(const std::vector<std::string>& args, const std::string& log = "/dev/null")
{
    // The pointers refer into args, which outlives the spawn. The const_cast only satisfies the
    // exec-style char* signature.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin reads /dev/null, stdout is appended to `log` and stderr is made a copy of stdout. Both
    // streams therefore land in the same file, after any earlier command's output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int e = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Returns -1 when the program could not be spawned, the same value as a child killed by a
    // signal. This keeps both apart from real exit codes 0 to 255.
    if (e != 0)
        return -1;
    int status = 0;
    // Waits again when a signal interrupts waitpid, so the status is always the child's.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a program in the background. `tied` children get SIGTERM when this process
// dies, so a crashed test leaves no server behind.
pid_t start(const std::vector<std::string>& args, const std::string& log, bool tied = false)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // O_CLOEXEC keeps these descriptors out of other programs. In the child, dup2 makes copies on
    // 0, 1 and 2 without that flag, so the exec'd program still gets them.
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Read before fork so the child can tell whether the parent died before prctl took effect. A
    // death signal set after the parent is gone would never arrive.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (tied) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The parent already died between fork and prctl, so the child exits instead of
            // running untied.
            if (getppid() != parent)
                _exit(127);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. 127 is the exit code of a program that could not be run.
        _exit(127);
    }
    // The parent drops its copies. The child now holds the only ones, so the log closes when the
    // child exits.
    close(in);
    close(out);
    return pid;
}

// Namespaces left by an earlier run of this test that died: their processes are
// stopped by pid and the namespace removed, with the run's scratch folder.
void remove_stale_namespaces()
{
    // The directory where ip netns add creates named namespaces. Without it there is nothing stale
    // to remove.
    DIR* dir = opendir("/var/run/netns");
    if (!dir)
        return;
    std::vector<std::string> stale;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind("wgengine-", 0) != 0)
            continue;
        // 9 is the length of "wgengine-", so "wgengine-4242" yields owner 4242. A suffix that does
        // not parse gives 0 and is skipped by owner > 0.
        const long owner = std::strtol(name.c_str() + 9, nullptr, 10);
        // kill with signal 0 only probes the pid. Only ESRCH (no such process) marks the namespace
        // as stale, so a namespace whose owner still runs, even as another user (EPERM), is kept.
        if (owner > 0 && kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH)
            stale.push_back(name);
    }
    closedir(dir);
    // Their scratch folders too.
    if (DIR* tmp = opendir("/tmp")) {
        std::vector<std::string> folders;
        while (const dirent* e = readdir(tmp)) {
            const std::string name = e->d_name;
            if (name.rfind("wgengine-interop-", 0) != 0)
                continue;
            // 17 is the length of "wgengine-interop-". For "wgengine-interop-4242-Ab12Cd", strtol
            // stops at the second '-' and yields 4242.
            const long owner = std::strtol(name.c_str() + 17, nullptr, 10);
            if (owner > 0 && kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH)
                folders.push_back("/tmp/" + name);
        }
        closedir(tmp);
        for (const auto& f : folders)
            run({"rm", "-rf", f});
    }
    for (const auto& name : stale) {
        // ip netns pids writes one pid per line into this file. It is then read back as
        // whitespace-separated numbers, and one path is reused for every stale namespace.
        const std::string pids_file = "/tmp/wgengine-stale-" + std::to_string(getpid());
        run({"ip", "netns", "pids", name}, pids_file);
        std::ifstream pids(pids_file);
        for (long pid; pids >> pid;)
            if (pid > 0)
                kill(static_cast<pid_t>(pid), SIGKILL);
        unlink(pids_file.c_str());
        run({"ip", "netns", "del", name});
    }
}

// Stops a child by its pid: SIGTERM, then SIGKILL after two seconds.
int stop(pid_t pid)
{
    if (pid <= 0)
        return -1;
    kill(pid, SIGTERM);
    int status = 0;
    // 200 polls, 10 ms apart, give the child 2 s to exit after SIGTERM.
    for (int i = 0; i < 200; ++i) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    // A blocking wait after SIGKILL, so no zombie is left. The raw wait status is returned, not an
    // exit code.
    waitpid(pid, &status, 0);
    return status;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    // Returns an empty string when the file cannot be opened.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The Internet checksum. Big-endian 16-bit words are summed, and an odd last byte becomes the high
// byte of a word. Carries are folded in until the sum fits 16 bits, and the result is
// complemented. For example, 0x2FFFE folds to 0xFFFE + 2 = 0x10000, then to 0x0001, and returns
// 0xFFFE. `sum` lets a pseudo-header's sum be included. Run over data whose checksum field is
// already correct, it returns 0, which the tests assert.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (size & 1)
        sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Writes in network (big-endian) order, the order checksum and get16 read.
void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Byte i is (i + seq) mod 256, so each sequence number gets different contents. The default of 56
// bytes makes an 84-byte IPv4 echo packet.
bytes echo_payload(std::uint16_t seq, std::size_t size = 56)
{
    bytes payload(size);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i + seq);
    return payload;
}

// ICMP echo (type 8 request, 0 reply) in IPv4 from src to dst.
bytes icmp4_echo(std::uint8_t type, const std::uint8_t src[4], const std::uint8_t dst[4], std::uint16_t id,
                 std::uint16_t seq, const bytes& payload)
{
    // A 20-byte IPv4 header without options, then the 8-byte ICMP header. 0x45 is version 4 with
    // five 32-bit header words. The identification field carries seq, the TTL is 64 and protocol 1
    // is ICMP. With 56 bytes of payload the total length is 84.
    bytes p(20 + 8 + payload.size(), 0);
    p[0] = 0x45;
    put16(&p[2], static_cast<std::uint16_t>(p.size()));
    put16(&p[4], seq);
    p[8] = 64;
    p[9] = 1;
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    // Computed while the checksum field is still zero, as the header checksum requires.
    put16(&p[10], checksum(p.data(), 20));
    std::uint8_t* icmp = &p[20];
    icmp[0] = type;
    put16(icmp + 4, id);
    put16(icmp + 6, seq);
    std::memcpy(icmp + 8, payload.data(), payload.size());
    // ICMPv4 has no pseudo-header. The checksum covers the ICMP header and payload and is filled
    // in last, after every other field is set.
    put16(icmp + 2, checksum(icmp, 8 + payload.size()));
    return p;
}

// The IPv6 pseudo-header's contribution: both addresses as 16-bit words, the 32-bit upper-layer
// length split into two halves, and the next-header value. Its zero bytes add nothing. The result
// is passed to checksum as the starting sum.
std::uint32_t pseudo_sum6(const std::uint8_t* src, const std::uint8_t* dst, std::uint32_t length, std::uint8_t next)
{
    std::uint32_t sum = 0;
    for (int i = 0; i < 16; i += 2)
        sum += static_cast<std::uint32_t>(src[i] << 8 | src[i + 1]) + static_cast<std::uint32_t>(dst[i] << 8 | dst[i + 1]);
    sum += length >> 16;
    sum += length & 0xffff;
    sum += next;
    return sum;
}

// ICMPv6 echo (128 request, 129 reply).
bytes icmp6_echo(std::uint8_t type, const std::uint8_t src[16], const std::uint8_t dst[16], std::uint16_t id,
                 std::uint16_t seq, const bytes& payload)
{
    // A fixed 40-byte IPv6 header. Its payload-length field counts only the 8 ICMPv6 bytes plus
    // the data, next header 58 is ICMPv6 and the hop limit is 64. Unlike ICMPv4, the checksum
    // includes the pseudo-header.
    const std::size_t length = 8 + payload.size();
    bytes p(40 + length, 0);
    p[0] = 0x60;
    put16(&p[4], static_cast<std::uint16_t>(length));
    p[6] = 58;
    p[7] = 64;
    std::memcpy(&p[8], src, 16);
    std::memcpy(&p[24], dst, 16);
    std::uint8_t* icmp = &p[40];
    icmp[0] = type;
    put16(icmp + 4, id);
    put16(icmp + 6, seq);
    std::memcpy(icmp + 8, payload.data(), payload.size());
    put16(icmp + 2, checksum(icmp, length, pseudo_sum6(src, dst, static_cast<std::uint32_t>(length), 58)));
    return p;
}

// A UDP datagram in IPv4 with both checksums.
bytes udp4(const std::uint8_t src[4], const std::uint8_t dst[4], std::uint16_t sport, std::uint16_t dport,
           const std::string& payload)
{
    const std::size_t length = 8 + payload.size();
    bytes p(20 + length, 0);
    p[0] = 0x45;
    put16(&p[2], static_cast<std::uint16_t>(p.size()));
    p[8] = 64;
    p[9] = 17;
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    put16(&p[10], checksum(p.data(), 20));
    std::uint8_t* udp = &p[20];
    put16(udp, sport);
    put16(udp + 2, dport);
    put16(udp + 4, static_cast<std::uint16_t>(length));
    std::memcpy(udp + 8, payload.data(), payload.size());
    // The IPv4 UDP pseudo-header: both addresses as two words each, protocol 17 and the UDP
    // length.
    std::uint32_t pseudo = static_cast<std::uint32_t>(src[0] << 8 | src[1]) + static_cast<std::uint32_t>(src[2] << 8 | src[3])
        + static_cast<std::uint32_t>(dst[0] << 8 | dst[1]) + static_cast<std::uint32_t>(dst[2] << 8 | dst[3]) + 17
        + static_cast<std::uint32_t>(length);
    std::uint16_t sum = checksum(udp, length, pseudo);
    // A computed UDP checksum of 0 is sent as 0xFFFF, because 0 in an IPv4 UDP header means no
    // checksum was computed.
    put16(udp + 6, sum ? sum : 0xffff);
    return p;
}

std::array<std::uint8_t, 16> v6(const char* text)
{
    std::array<std::uint8_t, 16> a{};
    inet_pton(AF_INET6, text, a.data());
    return a;
}

// The network namespace with wireguard-go in it, shared by the tests of this file.
struct server_namespace {
    // When set, every test of the suite is skipped with this text. `failure` makes every test fail
    // with its text instead.
    std::string skip_reason;
    // Empty until the namespace exists, or when creating it failed, so tear_down never deletes a
    // namespace this run did not create.
    std::string name;
    std::string interface_name;
    std::string directory;
    std::string log;
    // The pid returned by start, or -1. tear_down stops it through stop().
    pid_t server = -1;
    wgtest::key_pair server_keys;
    wgtest::key_pair plain_client;    // 10.77.0.2, fd77::2
    wgtest::key_pair psk_client;      // 10.77.0.3
    wgtest::key_pair answering_client;  // 10.77.0.4, the server initiates to it
    wgtest::key_pair cookie_client;     // 10.77.0.5, meets the server under load
    std::string psk_text;
    std::string failure;

    // On failure, records the command line and the whole command log. Because the log is appended
    // to, the text also holds the output of earlier commands.
    bool command(const std::vector<std::string>& args)
    {
        if (run(args, log) == 0)
            return true;
        std::string line;
        for (const auto& a : args)
            line += a + " ";
        failure = "failed: " + line + "\n" + read_file(log);
        return false;
    }

    // The key is written with mode 0600 and a trailing newline, for wg set to read from the file.
    void write_secret(const std::string& file, const std::string& text)
    {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            const std::string line = text + "\n";
            if (::write(fd, line.data(), line.size()) < 0)
                failure = "cannot write " + file;
            close(fd);
        }
    }

    void set_up()
    {
        if (geteuid() != 0) {
            skip_reason = "network namespaces need root; this test runs as uid " + std::to_string(geteuid());
            return;
        }
        // Stale namespaces are cleaned first, so a crashed earlier run does not leave a
        // wireguard-go or namespace behind.
        remove_stale_namespaces();
        const std::string pid = std::to_string(getpid());
        // Both names embed the pid, e.g. "wgengine-4242" and "wgt4242". remove_stale_namespaces
        // parses these prefixes, so changing them here means changing it too.
        name = "wgengine-" + pid;
        interface_name = "wgt" + pid;
        std::string dir_template = "/tmp/wgengine-interop-" + pid + "-XXXXXX";
        // mkdtemp replaces the XXXXXX in place inside the string's buffer, so dir_template then
        // holds the created path.
        if (!mkdtemp(dir_template.data())) {
            failure = "mkdtemp failed";
            return;
        }
        directory = dir_template;
        log = directory + "/commands.log";
        // A namespace that cannot be added means the environment lacks the permission, so the
        // suite is skipped rather than failed. Clearing name keeps tear_down from running ip netns
        // del.
        if (run({"ip", "netns", "add", name}, log) != 0) {
            skip_reason = "cannot create a network namespace here: " + read_file(log);
            name.clear();
            return;
        }
        if (!command({"ip", "-n", name, "link", "set", "lo", "up"}))
            return;
        // Tied, so a crashed test takes the server down. -f keeps wireguard-go in the foreground
        // instead of detaching from the tracked child.
        server = start({"ip", "netns", "exec", name, "wireguard-go", "-f", interface_name},
                       directory + "/wireguard-go.log", true);
        if (server <= 0) {
            failure = "cannot start wireguard-go";
            return;
        }
        // wireguard-go creates its control socket when it is ready.
        const std::string socket_path = "/var/run/wireguard/" + interface_name + ".sock";
        struct stat st {};
        // Polls up to 500 times, 10 ms apart, so wireguard-go gets about 5 s to create its socket.
        for (int i = 0; i < 500 && stat(socket_path.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (stat(socket_path.c_str(), &st) != 0) {
            failure = "wireguard-go did not come up:\n" + read_file(directory + "/wireguard-go.log");
            return;
        }
        // A fresh key serves as the preshared key for this run. Its base64 text is copied before
        // the library's string is freed.
        const x25519_key psk = x25519_secret_key();
        const char* psk_chars = x25519_key_to_base64(psk);
        psk_text = psk_chars;
        x25519_key_to_str_free(psk_chars);
        write_secret(directory + "/server.key", server_keys.private_text);
        write_secret(directory + "/psk.key", psk_text);
        // Runs a command inside the namespace, where wg reaches wireguard-go through its control
        // socket.
        const auto in_ns = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"ip", "netns", "exec", name});
            return command(args);
        };
        // Each client's allowed IPs let the server route replies back to it. answering_client has
        // no endpoint here; its test adds one.
        if (!in_ns({"wg", "set", interface_name, "listen-port", std::to_string(server_port), "private-key",
                    directory + "/server.key", "peer", plain_client.public_text, "allowed-ips",
                    "10.77.0.2/32,fd77::2/128", "peer", psk_client.public_text, "preshared-key", directory + "/psk.key",
                    "allowed-ips", "10.77.0.3/32", "peer", answering_client.public_text, "allowed-ips", "10.77.0.4/32",
                    "peer", cookie_client.public_text, "allowed-ips", "10.77.0.5/32"}))
            return;
        // The addresses are added after the device is configured. nodad makes fd77::1 usable at
        // once, without waiting for duplicate address detection.
        if (!command({"ip", "-n", name, "addr", "add", "10.77.0.1/24", "dev", interface_name})
            || !command({"ip", "-n", name, "-6", "addr", "add", std::string(server_v6) + "/64", "dev", interface_name,
                         "nodad"})
            || !command({"ip", "-n", name, "link", "set", interface_name, "up"}))
            return;
    }

    // Each step runs only if set_up got that far. WGENGINE_KEEP_LOGS keeps the scratch directory,
    // with the logs and keys, for inspection.
    void tear_down()
    {
        if (server > 0)
            stop(server);
        server = -1;
        if (!name.empty())
            run({"ip", "netns", "del", name});
        if (!interface_name.empty())
            unlink(("/var/run/wireguard/" + interface_name + ".sock").c_str());
        if (!directory.empty() && !getenv("WGENGINE_KEEP_LOGS"))
            run({"rm", "-rf", directory});
    }

    // A UDP socket created in the namespace (by a thread that enters it), bound to
    // `address`:`port`. The socket stays in the namespace whoever uses it.
    int udp_socket_in_namespace(const std::uint8_t address[4], std::uint16_t port)
    {
        int fd = -1;
        // setns changes only the calling thread's namespace, so a short-lived thread enters it.
        // The test's own thread stays outside. fd is read only after join.
        std::thread t([&] {
            const int ns = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0)
                return;
            if (setns(ns, CLONE_NEWNET) == 0)
                fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            close(ns);
        });
        t.join();
        if (fd < 0)
            return -1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        std::memcpy(&local.sin_addr, address, 4);
        local.sin_port = htons(port);
        // Port 0 lets the kernel choose a free port.
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // The engine's socket: in the namespace on 127.0.0.1, connected to the server.
    int udp_socket(std::uint16_t* local_port = nullptr)
    {
        const std::uint8_t loopback[4] = {127, 0, 0, 1};
        const int fd = udp_socket_in_namespace(loopback, 0);
        if (fd < 0)
            return -1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in remote = local;
        remote.sin_port = htons(server_port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            close(fd);
            return -1;
        }
        socklen_t len = sizeof local;
        // After connect, getsockname reports the port the kernel chose. The answering test uses it
        // to tell the server where the client is.
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        if (local_port)
            *local_port = ntohs(local.sin_port);
        return fd;
    }
};

// Created once for the whole suite in SetUpTestSuite. Every test fixture reads it.
server_namespace* ns = nullptr;

class interop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ns = new server_namespace;
        ns->set_up();
    }

    static void TearDownTestSuite()
    {
        ns->tear_down();
        delete ns;
        ns = nullptr;
    }

    void SetUp() override
    {
        // A namespace that could not be made skips the test; any other set-up problem fails it
        // with the recorded text.
        if (!ns->skip_reason.empty())
            GTEST_SKIP() << ns->skip_reason;
        ASSERT_TRUE(ns->failure.empty()) << ns->failure;
    }

    void TearDown() override
    {
        // Each test gets its own tunnel and socket from open_tunnel, released here.
        if (fd_ >= 0)
            close(fd_);
        if (tunnel_)
            tunnel_free(tunnel_);
    }

    void open_tunnel(const wgtest::key_pair& client, const char* psk)
    {
        // wireguard-go drops a peer's initiation within 20 ms of its last one.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        tunnel_ = new_tunnel(client.private_text.c_str(), ns->server_keys.public_text.c_str(), psk, 0, 0x4c0 + getpid() % 64);
        ASSERT_NE(tunnel_, nullptr);
        // The socket is made after the tunnel, and local_port_ records its port.
        fd_ = ns->udp_socket(&local_port_);
        ASSERT_GE(fd_, 0) << "no socket in the namespace";
    }

    void send(const wgtest::output& o)
    {
        ASSERT_EQ(o.op, WRITE_TO_NETWORK);
        // The whole datagram must go out in one send.
        ASSERT_EQ(::send(fd_, o.data.data(), o.data.size(), 0), static_cast<ssize_t>(o.data.size()));
    }

    // The next datagram from the server, or nothing after `ms`. Meanwhile the engine is
    // ticked every 100 ms, as the tunnel does: it reads its clock only then, and dates a
    // new session by the last tick.
    std::optional<bytes> receive(int ms)
    {
        // Each round ticks the engine, sends what it produces, then polls for at most min(100, ms
        // - waited) ms. For ms = 200: a 100 ms poll at waited 0, another at 100, then 200 >= 200
        // returns nothing. For ms = 50: one 50 ms poll, then 100 >= 50 ends the wait.
        pollfd p{fd_, POLLIN, 0};
        for (int waited = 0;; waited += 100) {
            const wgtest::output o = wgtest::tick(tunnel_);
            if (o.op == WRITE_TO_NETWORK)
                send(o);
            if (poll(&p, 1, std::min(100, ms - waited)) == 1)
                break;
            if (waited + 100 >= ms)
                return std::nullopt;
        }
        bytes buffer(2048);
        const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0)
            return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

    // Handshake as initiator; true when the server's response was accepted. With
    // `first_lost`, the first initiation never reaches the server.
    bool handshake(bool first_lost = false)
    {
        // Up to five attempts, each with a fresh initiation and 1 s of waiting. With first_lost,
        // the first initiation is made but not sent, so success comes from the retry about a
        // second later.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const wgtest::output initiation = wgtest::force_handshake(tunnel_);
            if (attempt > 0 || !first_lost)
                send(initiation);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (std::chrono::steady_clock::now() < deadline) {
                auto datagram = receive(200);
                if (!datagram)
                    continue;
                const wgtest::output o = wgtest::read(tunnel_, *datagram);
                // Only output bound for the network counts as an accepted response. Other results
                // of reading a datagram are ignored until the deadline.
                if (o.op == WRITE_TO_NETWORK) {
                    EXPECT_EQ(o.size, 32u) << "a keep-alive answers the response";
                    send(o);
                    return true;
                }
            }
        }
        return false;
    }

    // Reads datagrams until one decrypts to an IP packet.
    std::optional<wgtest::output> receive_packet()
    {
        // Waits 3 s in all. Datagrams that decrypt to no packet must yield WIREGUARD_DONE;
        // anything else is reported, but reading goes on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            auto datagram = receive(200);
            if (!datagram)
                continue;
            const wgtest::output o = wgtest::read(tunnel_, *datagram);
            if (o.op == WRITE_TO_TUNNEL_IPV4 || o.op == WRITE_TO_TUNNEL_IPV6)
                return o;
            EXPECT_EQ(o.op, WIREGUARD_DONE) << "size " << o.size;
        }
        return std::nullopt;
    }

    void ping4(const std::uint8_t client[4], std::uint16_t id)
    {
        // Small, medium, and a full 1420-byte packet (the interface's MTU).
        const std::size_t sizes[] = {56, 1000, 1392};
        // With 20 + 8 header bytes, the three packets are 84, 1028 and 1420 bytes long.
        for (std::uint16_t seq = 1; seq <= 3; ++seq) {
            const bytes payload = echo_payload(seq, sizes[seq - 1]);
            const bytes request = icmp4_echo(8, client, server_v4, id, seq, payload);
            send(wgtest::write(tunnel_, request));
            auto reply = receive_packet();
            ASSERT_TRUE(reply) << "no echo reply to seq " << seq << "\n" << read_file(ns->directory + "/wireguard-go.log");
            ASSERT_EQ(reply->op, WRITE_TO_TUNNEL_IPV4);
            // The expected reply has the addresses swapped and type 0. Only bytes from offset 20
            // are compared, because the server's kernel picks its own IPv4 header fields.
            const bytes expected = icmp4_echo(0, server_v4, client, id, seq, payload);
            const bytes& p = reply->data;
            ASSERT_EQ(p.size(), expected.size());
            // Summing a header that holds a correct checksum gives 0.
            EXPECT_EQ(checksum(p.data(), 20), 0) << "IPv4 header checksum";
            EXPECT_EQ(checksum(p.data() + 20, p.size() - 20), 0) << "ICMP checksum";
            EXPECT_EQ(p[9], 1);
            EXPECT_EQ(0, std::memcmp(&p[12], server_v4, 4));
            EXPECT_EQ(0, std::memcmp(&p[16], client, 4));
            EXPECT_EQ(bytes(p.begin() + 20, p.end()), bytes(expected.begin() + 20, expected.end()))
                << "echo reply with the same id, sequence and data";
        }
    }

    wireguard_tunnel* tunnel_ = nullptr;
    int fd_ = -1;
    std::uint16_t local_port_ = 0;
};

}  // namespace

TEST_F(interop, echo_through_wireguard_go_without_preshared_key)
{
    open_tunnel(ns->plain_client, nullptr);
    ASSERT_TRUE(handshake()) << read_file(ns->directory + "/wireguard-go.log");
    const stats s = wireguard_stats(tunnel_);
    // The handshake just completed, so the time since it is 0.
    EXPECT_EQ(s.time_since_last_handshake, 0);
    EXPECT_GE(s.estimated_rtt, 0);
    const std::uint8_t client[4] = {10, 77, 0, 2};
    ping4(client, 0x1234);
    const stats after = wireguard_stats(tunnel_);
    // The counters hold the three plaintext packet sizes, 84 + 1028 + 1420 = 2532, each way. The
    // keep-alive sent after the response adds nothing.
    EXPECT_EQ(after.tx_bytes, 84u + 1028u + 1420u);
    EXPECT_EQ(after.rx_bytes, 84u + 1028u + 1420u);
}

TEST_F(interop, echo_through_wireguard_go_with_preshared_key)
{
    open_tunnel(ns->psk_client, ns->psk_text.c_str());
    ASSERT_TRUE(handshake()) << read_file(ns->directory + "/wireguard-go.log");
    const std::uint8_t client[4] = {10, 77, 0, 3};
    ping4(client, 0x4321);
}

TEST_F(interop, new_handshake_replaces_the_session_with_wireguard_go)
{
    open_tunnel(ns->plain_client, nullptr);
    ASSERT_TRUE(handshake());
    const std::uint8_t client[4] = {10, 77, 0, 2};
    ping4(client, 0x2001);
    // Waits past wireguard-go's 20 ms between initiations of one peer.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(handshake(true)) << "a second handshake on the running tunnel, its first initiation lost";
    ping4(client, 0x2002);
    // The second handshake happened a second after the first, so a time of 0 shows the retry's
    // session replaced the old one.
    EXPECT_EQ(wireguard_stats(tunnel_).time_since_last_handshake, 0) << "the session made by the retry a second later";
}

TEST_F(interop, cookie_reply_from_a_loaded_server_and_mac2)
{
    open_tunnel(ns->cookie_client, nullptr);
    // Sends ignore errors. Under load some copies may be dropped, and only the server's replies
    // matter.
    auto burst = [&](const bytes& m, int copies) {
        for (int i = 0; i < copies; ++i)
            ::send(fd_, m.data(), m.size(), 0);
    };
    // An initiation's copy with its MAC2 zeroed (MAC1 stays valid).
    auto without_mac2 = [](bytes m) {
        // A 148-byte initiation ends with MAC2 in its last 16 bytes, from offset 132.
        std::fill(m.begin() + 132, m.end(), 0);
        return m;
    };
    // Reads what the server sends until it is quiet; counts cookie replies that open.
    auto drain = [&](int first_ms) {
        // A 64-byte datagram the engine reads to WIREGUARD_DONE is a cookie reply it opened. The
        // first wait is first_ms, then 100 ms per further datagram until the server goes quiet.
        int opened = 0;
        for (auto d = receive(first_ms); d; d = receive(100)) {
            const wgtest::output o = wgtest::read(tunnel_, *d);
            if (d->size() == 64 && o.op == WIREGUARD_DONE)
                ++opened;
        }
        return opened;
    };
    bool proven = false;
    for (int attempt = 0; attempt < 10 && !proven; ++attempt) {
        // A burst of copies of one initiation puts wireguard-go under load: for a second
        // it answers handshake messages without a valid MAC2 with cookie replies. An idle
        // server sometimes keeps up with a burst, so it is tried again.
        const wgtest::output first = wgtest::force_handshake(tunnel_);
        ASSERT_EQ(first.size, 148u);
        burst(first.data, 3000);
        // No cookie reply means the server kept up, so the burst is tried again, up to ten times.
        if (drain(300) == 0)
            continue;

        // The next initiation carries MAC2 keyed by the cookie. A copy without MAC2 goes
        // first: its cookie reply shows that the server is still loaded.
        const wgtest::output second = wgtest::force_handshake(tunnel_);
        ASSERT_EQ(second.size, 148u);
        // Having opened a cookie, the engine must now fill MAC2.
        ASSERT_NE(bytes(second.data.begin() + 132, second.data.end()), bytes(16, 0)) << "no MAC2";
        burst(without_mac2(second.data), 1);
        send(second);
        bool loaded = false, responded = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < deadline && !(loaded && responded)) {
            auto d = receive(200);
            if (!d)
                continue;
            const wgtest::output o = wgtest::read(tunnel_, *d);
            // A cookie reply to the copy without MAC2 shows the server still demands MAC2.
            if (d->size() == 64 && o.op == WIREGUARD_DONE)
                loaded = true;
            // A 92-byte handshake response to the initiation that carries MAC2. The engine's
            // answer is sent to complete the session.
            if (d->size() == 92 && o.op == WRITE_TO_NETWORK) {
                send(o);
                responded = true;
            }
        }
        if (!loaded)
            continue;  // the load had passed: MAC2 was not put to the test
        ASSERT_TRUE(responded) << "the loaded server refused MAC2\n" << read_file(ns->directory + "/wireguard-go.log");
        proven = true;
    }
    ASSERT_TRUE(proven) << "could not put wireguard-go under load";
    const std::uint8_t client[4] = {10, 77, 0, 5};
    // Traffic over the session made under load shows it works.
    ping4(client, 0x3003);

    // The load outlives the burst by about a second. The test ends once the server
    // answers an initiation without MAC2 with a response again, so that the next test
    // meets a server that is not loaded.
    bool unloaded = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!unloaded && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // wireguard-go's 20 ms between initiations
        // Each round sends a fresh initiation without MAC2. A 92-byte response, not a 64-byte
        // cookie reply, shows the load has ended. The rounds stop after 5 s.
        burst(without_mac2(wgtest::force_handshake(tunnel_).data), 1);
        for (auto d = receive(300); d && !unloaded; d = receive(50))
            unloaded = d->size() == 92;
    }
    ASSERT_TRUE(unloaded) << "wireguard-go stayed under load";
}

TEST_F(interop, icmpv6_echo_through_wireguard_go)
{
    open_tunnel(ns->plain_client, nullptr);
    ASSERT_TRUE(handshake());
    // Same client key as the IPv4 test, but using the fd77::2/128 allowed IP.
    const auto client = v6("fd77::2"), server = v6(server_v6);
    const bytes payload = echo_payload(7);
    send(wgtest::write(tunnel_, icmp6_echo(128, client.data(), server.data(), 0x77, 7, payload)));
    auto reply = receive_packet();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->op, WRITE_TO_TUNNEL_IPV6);
    const bytes expected = icmp6_echo(129, server.data(), client.data(), 0x77, 7, payload);
    const bytes& p = reply->data;
    ASSERT_EQ(p.size(), expected.size());
    // The reply's own addresses, at offsets 8 and 24, and its payload length form the
    // pseudo-header. A correct ICMPv6 checksum then sums to 0.
    EXPECT_EQ(checksum(p.data() + 40, p.size() - 40, pseudo_sum6(p.data() + 8, p.data() + 24,
                                                                 static_cast<std::uint32_t>(p.size() - 40), 58)),
              0);
    // Compared from offset 40, after the IPv6 header, so type 129 and the same id, sequence and
    // payload are all checked.
    EXPECT_EQ(bytes(p.begin() + 40, p.end()), bytes(expected.begin() + 40, expected.end()));
}

TEST_F(interop, response_with_another_preshared_key_is_refused)
{
    // The preshared key enters only the response: the server answers, and the engine
    // refuses the response.
    const x25519_key other = x25519_secret_key();
    const char* other_text = x25519_key_to_base64(other);
    open_tunnel(ns->psk_client, other_text);
    x25519_key_to_str_free(other_text);
    send(wgtest::force_handshake(tunnel_));
    auto datagram = receive(2000);
    ASSERT_TRUE(datagram) << "the server answers the initiation";
    // 92 bytes is a handshake response, so the server accepted the initiation.
    ASSERT_EQ(datagram->size(), 92u);
    const wgtest::output o = wgtest::read(tunnel_, *datagram);
    EXPECT_EQ(o.op, WIREGUARD_ERROR);
    EXPECT_EQ(o.size, 9u) << "invalid AEAD tag";
    // -1 means no session was ever made.
    EXPECT_EQ(wireguard_stats(tunnel_).time_since_last_handshake, -1);
}

TEST_F(interop, answers_the_servers_handshake_and_traffic)
{
    open_tunnel(ns->answering_client, nullptr);
    // The server learns where this client is; a datagram from the server's own stack
    // to the client's tunnel address makes wireguard-go initiate the handshake.
    ASSERT_TRUE(ns->command({"ip", "netns", "exec", ns->name, "wg", "set", ns->interface_name, "peer",
                             ns->answering_client.public_text, "endpoint",
                             "127.0.0.1:" + std::to_string(local_port_)}));
    const int app = ns->udp_socket_in_namespace(server_v4, 7777);
    ASSERT_GE(app, 0);
    const std::uint8_t me[4] = {10, 77, 0, 4};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, me, 4);
    to.sin_port = htons(9999);
    const std::string hello = "hello from the server's stack";
    ASSERT_EQ(sendto(app, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(hello.size()));

    bool responded = false;
    std::optional<bytes> datagram_in;
    // Allows 8 s for wireguard-go to initiate and for the datagram to follow the handshake.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!datagram_in && std::chrono::steady_clock::now() < deadline) {
        auto datagram = receive(200);
        if (!datagram)
            continue;
        const wgtest::output o = wgtest::read(tunnel_, *datagram);
        // The engine answers the server's initiation with a 92-byte response, which must be sent
        // back before the server can send data.
        if (o.op == WRITE_TO_NETWORK) {
            EXPECT_EQ(o.size, 92u) << "a handshake response";
            send(o);
            responded = true;
        } else if (o.op == WRITE_TO_TUNNEL_IPV4) {
            datagram_in = o.data;
        }
    }
    ASSERT_TRUE(responded);
    ASSERT_TRUE(datagram_in) << read_file(ns->directory + "/wireguard-go.log");
    const bytes& p = *datagram_in;
    // 28 is the 20-byte IPv4 header plus the 8-byte UDP header.
    ASSERT_EQ(p.size(), 28 + hello.size());
    EXPECT_EQ(checksum(p.data(), 20), 0);
    ASSERT_EQ(p[9], 17);
    EXPECT_EQ(0, std::memcmp(&p[12], server_v4, 4));
    EXPECT_EQ(0, std::memcmp(&p[16], me, 4));
    EXPECT_EQ(get16(&p[20]), 7777);
    EXPECT_EQ(get16(&p[22]), 9999);
    EXPECT_EQ(std::string(p.begin() + 28, p.end()), hello);

    // The answer goes back through the session that the server started.
    const std::string answer = "hello from the engine";
    // The reply swaps the addresses and ports. The server's kernel delivers it to the application
    // socket, checked below for content and source.
    send(wgtest::write(tunnel_, udp4(me, server_v4, 9999, 7777, answer)));
    pollfd pf{app, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 3000), 1) << "the server's stack got no answer";
    char buffer[256];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(app, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    close(app);
    ASSERT_EQ(n, static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), answer);
    EXPECT_EQ(0, std::memcmp(&from.sin_addr, me, 4));
    EXPECT_EQ(ntohs(from.sin_port), 9999);
    const stats st = wireguard_stats(tunnel_);
    EXPECT_EQ(st.time_since_last_handshake, 0);
    // The engine only answered a handshake and never timed one of its own initiations, so it has
    // no round-trip estimate.
    EXPECT_EQ(st.estimated_rtt, -1) << "no initiation of ours was answered";
}
