// The tunnel link's reading of its arguments, open_tunnel_link, over any
// lport, raddr, rport and optional laddr: the input is split at zero bytes
// into up to four texts, each in a block of exactly its size. socket, bind
// and connect are stand-ins here that only record what they are given, so
// nothing touches the network. What must hold: an address that inet_aton
// refuses ends in its failure line; otherwise bind and connect each get a
// 16-byte IPv4 address whose port is the low 16 bits of strtol's value of
// the text, in network byte order, and the any-address without laddr.
#include "fuzz_support.h"
#include "orvelin.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

constexpr int FAKE_SOCKET = 1000;

static sockaddr_in bound;
static sockaddr_in connected;
static int bind_calls;
static int connect_calls;

extern "C" int socket(int, int, int) noexcept
{
	return FAKE_SOCKET;
}

static void record(sockaddr_in *where, int *calls, int fd, const sockaddr *address, socklen_t length)
{
	if (fd != FAKE_SOCKET || length != sizeof(sockaddr_in)) {
		fprintf(stderr, "tunnel args: fd %d, address length %u\n", fd, length);
		__builtin_trap();
	}
	memcpy(where, address, sizeof *where);
	++*calls;
}

extern "C" int bind(int fd, const sockaddr *address, socklen_t length) noexcept
{
	record(&bound, &bind_calls, fd, address, length);
	return 0;
}

extern "C" int connect(int fd, const sockaddr *address, socklen_t length)
{
	record(&connected, &connect_calls, fd, address, length);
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

static void check_address(const sockaddr_in &seen, const char *port_text, in_addr_t address, const char *what)
{
	const long port = strtol(port_text, nullptr, 10);
	if (seen.sin_family != AF_INET)
		fail(what);
	if (seen.sin_port != htons(static_cast<std::uint16_t>(port & 0xffff)))
		fail(what);
	if (seen.sin_addr.s_addr != address)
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

	in_addr expected_remote;
	in_addr expected_local;
	const bool remote_ok = inet_aton(texts[1], &expected_remote) != 0;
	const bool local_ok = !with_laddr || inet_aton(texts[3], &expected_local) != 0;
	if (!with_laddr)
		expected_local.s_addr = htonl(INADDR_ANY);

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
		check_address(bound, texts[0], expected_local.s_addr, "bind address wrong");
		check_address(connected, texts[2], expected_remote.s_addr, "connect address wrong");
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
