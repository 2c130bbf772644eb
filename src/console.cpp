// Operator console on the main thread: reads one word at a time from
// standard input and acts on its first byte. It shares only the four
// traffic counters with the workers, read and cleared with relaxed atomics,
// and standard output with stat_thread's lines (tell_operator).
#include "orvelin.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

constexpr const char *COUNTERS_HEADER = "                      packets                bytes";

static void show_help()
{
	puts("commands:");
	puts("h - this help");
	puts("q - exit process");
	puts("d - display counters");
	puts("c - clear counters");
}

// One relaxed store of zero each, one after another: a frame counted while
// this runs may stay in one counter of its pair.
void reset_counters()
{
	g.counters.received_packets.store(0, std::memory_order_relaxed);
	g.counters.received_bytes.store(0, std::memory_order_relaxed);
	g.counters.sent_packets.store(0, std::memory_order_relaxed);
	g.counters.sent_bytes.store(0, std::memory_order_relaxed);
}

static void clear_counters()
{
	puts("counters cleared.");
	reset_counters();
}

static void show_counters()
{
	puts("iface counters:");
	puts(COUNTERS_HEADER);
	const long received_packets = g.counters.received_packets.load(std::memory_order_relaxed);
	const long received_bytes = g.counters.received_bytes.load(std::memory_order_relaxed);
	printf("received %20li %20li\n", received_packets, received_bytes);
	const long sent_packets = g.counters.sent_packets.load(std::memory_order_relaxed);
	const long sent_bytes = g.counters.sent_bytes.load(std::memory_order_relaxed);
	printf("sent     %20li %20li\n", sent_packets, sent_bytes);
}

[[noreturn]] static void quit()
{
	err("exiting");
}

struct console_command {
	const char *letters;
	void (*run)();
};

static constexpr console_command console_commands[] = {
	{"?hH", show_help},
	{"cC", clear_counters},
	{"dD", show_counters},
	{"qQ", quit},
};

// Shared with the command line's table of letters.
bool is_one_of(char letter, const char *letters)
{
	for (const char *l = letters; *l != '\0'; ++l) {
		if (*l == letter)
			return true;
	}
	return false;
}

static const console_command *find_command(char letter)
{
	for (const console_command &command : console_commands) {
		if (is_one_of(letter, command.letters))
			return &command;
	}
	return nullptr;
}

// Acts on one word; every answer is closed by an empty line, and a word
// whose first byte is zero is no command at all.
void console_word(const char *word)
{
	if (word[0] == '\0')
		return;
	const console_command *command = find_command(word[0]);
	if (command != nullptr)
		command->run();
	else
		printf("unknown command '%s', try ?\n", word);
	putchar('\n');
}

// Whether the line being written is the prompt alone: written and read
// under standard output's lock.
static std::atomic<bool> at_prompt;

static void show_prompt()
{
	flockfile(stdout);
	fputs("> ", stdout);
	at_prompt.store(true, std::memory_order_relaxed);
	funlockfile(stdout);
}

// A line from another thread: on a line of its own, never inside an answer
// (the console holds standard output for the whole of one), and the prompt
// written again after it when it broke into the prompt's line, so that the
// next answer still begins behind a prompt, as orvelin-console looks for it.
void tell_operator(const char *line)
{
	flockfile(stdout);
	puts(line);
	if (at_prompt.load(std::memory_order_relaxed))
		fputs("> ", stdout);
	funlockfile(stdout);
}

void console_loop()
{
	char word[1024];
	for (;;) {
		show_prompt();
		if (scanf("%1023s", word) != 1) {
			// End of input or a read error: the workers go on; so does the
			// console, once a second.
			sleep(1);
			continue;
		}
		flockfile(stdout);
		at_prompt.store(false, std::memory_order_relaxed);
		console_word(word);
		funlockfile(stdout);
	}
}
