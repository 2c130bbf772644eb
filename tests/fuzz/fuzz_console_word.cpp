// console_word over any word and any counter values: standard output is
// caught in memory and must be exactly the answer that the command table
// gives for the word's first byte, with the counters zeroed by a clear and
// left alone by everything else. The quit command ends in err, whose
// stand-in returns here, so q and Q are fuzzed too.
//
// Input: 32 bytes of counter values (missing bytes are zero), then the word,
// which ends at its first zero byte like any C string.
#include "fuzz_support.h"
#include "orvelin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

constexpr std::size_t COUNTER_BYTES = 4 * sizeof(std::int64_t);

static void fail(const char *what)
{
	fprintf(stderr, "console_word: %s\n", what);
	__builtin_trap();
}

static std::string counters_text(const std::int64_t *values)
{
	char lines[256];
	snprintf(lines, sizeof lines,
		"iface counters:\n"
		"                      packets                bytes\n"
		"received %20lli %20lli\n"
		"sent     %20lli %20lli\n",
		static_cast<long long>(values[0]), static_cast<long long>(values[1]),
		static_cast<long long>(values[2]), static_cast<long long>(values[3]));
	return lines;
}

static std::string expected_answer(const char *word, const std::int64_t *values)
{
	switch (word[0]) {
	case '\0':
		return "";
	case '?':
	case 'h':
	case 'H':
		return "commands:\nh - this help\nq - exit process\nd - display counters\nc - clear counters\n\n";
	case 'c':
	case 'C':
		return "counters cleared.\n\n";
	case 'd':
	case 'D':
		return counters_text(values) + "\n";
	case 'q':
	case 'Q':
		return "exiting\n";
	default:
		return "unknown command '" + std::string(word) + "', try ?\n\n";
	}
}

static void set_counters(const std::int64_t *values)
{
	g.counters.received_packets.store(values[0]);
	g.counters.received_bytes.store(values[1]);
	g.counters.sent_packets.store(values[2]);
	g.counters.sent_bytes.store(values[3]);
}

static bool counters_are(const std::int64_t *values)
{
	return g.counters.received_packets.load() == values[0] && g.counters.received_bytes.load() == values[1]
		&& g.counters.sent_packets.load() == values[2] && g.counters.sent_bytes.load() == values[3];
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::int64_t values[4] = {};
	memcpy(values, data, size < COUNTER_BYTES ? size : COUNTER_BYTES);
	set_counters(values);
	char *word = size > COUNTER_BYTES ? t_terminated_copy(data + COUNTER_BYTES, size - COUNTER_BYTES)
					  : t_terminated_copy(nullptr, 0);

	std::string caught;
	const bool ended = t_run_caught([word] { console_word(word); }, &caught);

	const bool quit = word[0] == 'q' || word[0] == 'Q';
	if (ended != quit)
		fail(quit ? "quit did not end the process" : "a word other than quit ended the process");
	if (caught != expected_answer(word, values))
		fail("answer differs from the command table");
	const std::int64_t zeros[4] = {};
	const bool cleared = word[0] == 'c' || word[0] == 'C';
	if (!counters_are(cleared ? zeros : values))
		fail(cleared ? "clear left a counter" : "counters changed by a word other than clear");
	free(word);
	return 0;
}
