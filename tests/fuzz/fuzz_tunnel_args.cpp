// The tunnel link's reading of its arguments, open_tunnel_link, over any
// lport, raddr, rport and optional laddr: the input is split at zero bytes
// into up to four texts, each in a block of exactly its size. socket, bind
// and connect are stand-ins here that only record what they are given, so
// nothing touches the network. What must hold: a text that inet_aton takes
// is IPv4, read as ever; one it refuses is IPv6 when getaddrinfo takes the
// part before a "%" as a numeric IPv6 host and the part after it (when
// there is one) names an interface of this namespace, by name or index;
// anything else, and a laddr of the other family, ends in its failure line.
// Otherwise bind and connect each get an address of the family's length (16
// or 28 bytes), whose port is the low 16 bits of strtol's value of the text,
// in network byte order, and the family's any-address without laddr.
#include "fuzz_support.h"
#include "orvelin.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

constexpr int FAKE_SOCKET = 1000;

static sockaddr_in6 bound;  // room for either family
static socklen_t bound_length;
static sockaddr_in6 connected;
static socklen_t connected_length;
static int bind_calls;
static int connect_calls;

extern "C" int socket(int, int, int) noexcept
{
	return FAKE_SOCKET;
}

static void record(sockaddr_in6 *where, socklen_t *where_length, int *calls, int fd, const sockaddr *address,
	socklen_t length)
{
	if (fd != FAKE_SOCKET || (length != sizeof(sockaddr_in) && length != sizeof(sockaddr_in6))) {
		fprintf(stderr, "tunnel args: fd %d, address length %u\n", fd, length);
		__builtin_trap();
	}
	memset(where, 0, sizeof *where);
	memcpy(where, address, length);
	*where_length = length;
	++*calls;
}

extern "C" int bind(int fd, const sockaddr *address, socklen_t length) noexcept
{
	record(&bound, &bound_length, &bind_calls, fd, address, length);
	return 0;
}

extern "C" int connect(int fd, const sockaddr *address, socklen_t length)
{
	record(&connected, &connected_length, &connect_calls, fd, address, length);
	return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (freopen("/dev/null", "w", stdout) == nullptr)
		abort();
	return 0;
}

static void fail(const char *what)
{
	fprintf(stderr, "tunnel args: %s\n", what);
	__builtin_trap();
}

// What an address text must be read as: its family (0: refused), and the
// address with its scope.
struct expected_address {
	int family;
	in_addr v4;
	in6_addr v6;
	std::uint32_t scope;
};

static std::uint32_t expected_scope(const char *text)
{
	if (text[0] == '\0')
		return 0;
	if (strspn(text, "0123456789") != strlen(text))
		return if_nametoindex(text);
	errno = 0;
	const unsigned long long index = strtoull(text, nullptr, 10);
	char name[IF_NAMESIZE];
	if (errno != 0 || index > UINT32_MAX || if_indextoname(static_cast<unsigned>(index), name) == nullptr)
		return 0;
	return static_cast<std::uint32_t>(index);
}

static expected_address expect(const char *text)
{
	expected_address want = {};
	if (inet_aton(text, &want.v4) != 0) {
		want.family = AF_INET;
		return want;
	}
	const char *percent = strchr(text, '%');
	char *host = strndup(text, percent == nullptr ? strlen(text) : static_cast<std::size_t>(percent - text));
	addrinfo hints = {};
	hints.ai_family = AF_INET6;
	hints.ai_flags = AI_NUMERICHOST;
	addrinfo *found = nullptr;
	if (host != nullptr && getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr) {
		want.v6 = reinterpret_cast<const sockaddr_in6 *>(found->ai_addr)->sin6_addr;
		want.scope = percent == nullptr ? 0 : expected_scope(percent + 1);
		want.family = percent == nullptr || want.scope != 0 ? AF_INET6 : 0;
	}
	if (found != nullptr)
		freeaddrinfo(found);
	free(host);
	return want;
}

static void check_address(const sockaddr_in6 &seen, socklen_t length, const char *port_text,
	const expected_address &want, const char *what)
{
	const std::uint16_t port = htons(static_cast<std::uint16_t>(strtol(port_text, nullptr, 10) & 0xffff));
	if (want.family == AF_INET) {
		sockaddr_in v4;
		memcpy(&v4, &seen, sizeof v4);
		if (length != sizeof v4 || v4.sin_family != AF_INET || v4.sin_port != port
			|| v4.sin_addr.s_addr != want.v4.s_addr)
			fail(what);
		return;
	}
	if (length != sizeof seen || seen.sin6_family != AF_INET6 || seen.sin6_port != port
		|| memcmp(&seen.sin6_addr, &want.v6, sizeof want.v6) != 0 || seen.sin6_scope_id != want.scope
		|| seen.sin6_flowinfo != 0)
		fail(what);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	// Up to four texts: lport, raddr, rport, laddr. Missing ones are empty;
	// a fourth one, even empty, makes laddr present.
	char *texts[4];
	int count = 0;
	std::size_t start = 0;
	for (std::size_t i = 0; i <= size && count < 4; ++i) {
		if (i == size || data[i] == 0) {
			texts[count++] = t_terminated_copy(data + start, i - start);
			start = i + 1;
		}
	}
	const bool with_laddr = count == 4;
	while (count < 4)
		texts[count++] = t_terminated_copy(nullptr, 0);

	char iface[] = "lan0";
	char *argv[] = {iface, iface, texts[0], texts[1], texts[2], texts[3], nullptr};
	const int argc = with_laddr ? 6 : 5;

	const expected_address remote = expect(texts[1]);
	expected_address local = {};
	if (with_laddr)
		local = expect(texts[3]);
	else
		local.family = remote.family;  // the any-address of either family is all zero
	const bool remote_ok = remote.family != 0;
	const bool local_ok = local.family == remote.family;

	bind_calls = 0;
	connect_calls = 0;
	std::jmp_buf landing;
	err_landing = &landing;
	if (setjmp(landing) == 0) {
		open_tunnel_link(argc, argv);
		if (!remote_ok || !local_ok)
			fail("a refused address was taken");
		if (bind_calls != 1 || connect_calls != 1)
			fail("not bound and connected once each");
		if (g.lport != static_cast<int>(strtol(texts[0], nullptr, 10))
			|| g.rport != static_cast<int>(strtol(texts[2], nullptr, 10)))
			fail("port value not kept whole");
		check_address(bound, bound_length, texts[0], local, "bind address wrong");
		check_address(connected, connected_length, texts[2], remote, "connect address wrong");
	} else {
		const char *want = !remote_ok ? "bad raddr address" : "bad laddr address";
		if (remote_ok && local_ok)
			fail("valid addresses refused");
		if (strcmp(err_message, want) != 0)
			fail("wrong failure line");
		if (bind_calls != 0 || connect_calls != 0)
			fail("socket used despite a refused address");
	}
	err_landing = nullptr;
	for (char *text : texts)
		free(text);
	return 0;
}
