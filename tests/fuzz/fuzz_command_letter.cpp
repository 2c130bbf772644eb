// The command form over any first argument: orvelin run with that one
// argument must answer as the table of command letters says. The table:
// "?", "H" and "h" give the usage text, "V" and "v" the version, anything
// else the unknown-command line; a leading "-" or "/" is skipped once.
//
// The oracle spells the table out as the beginnings of an argument that
// select each answer ("h", "-h", "/h", ...), so it shares no code with
// start-up, which runs whole: main (built as orvelin_main) down to the err
// that writes the last line, whose stand-in returns here. The argument is
// a NUL-terminated copy in a block of exactly its size, so that
// AddressSanitizer catches a read past its zero (as for "-" and "/", whose
// letter is that zero).
#include "fuzz_support.h"
#include "orvelin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int orvelin_main(int argc, char **argv);

namespace {

enum class answer {
	usage,
	version,
	unknown,
};

struct letter_row {
	const char *letters;
	answer form;
};

constexpr letter_row letter_table[] = {
	{"?Hh", answer::usage},
	{"Vv", answer::version},
};

// What may stand before the letter.
constexpr const char *prefixes[] = {"", "-", "/"};

answer expected_form(const char *argument)
{
	for (const letter_row &row : letter_table) {
		for (const char *letter = row.letters; *letter != '\0'; ++letter) {
			for (const char *prefix : prefixes) {
				const std::string selecting = std::string(prefix) + *letter;
				if (strncmp(argument, selecting.c_str(), selecting.size()) == 0)
					return row.form;
			}
		}
	}
	return answer::unknown;
}

std::string expected_text(answer form, const char *program)
{
	const std::string name = program;
	switch (form) {
	case answer::usage:
		return "using: " + name + " <iface> <lport> <raddr> <rport> [laddr]\n"
			+ "   or: " + name + " <command>\n"
			+ "commands: v=version\n"
			+ "          h=this help\n";
	case answer::version:
		return std::string(VERSION_TEXT) + "\n\n";
	case answer::unknown:
		break;
	}
	return "unknown command, try -h\n";
}

void fail(const char *what, const std::string &got, const std::string &want)
{
	fprintf(stderr, "command_letter: %s\n--- got:\n%s--- want:\n%s", what, got.c_str(), want.c_str());
	__builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	char program[] = "orvelin";
	char *argument = t_terminated_copy(data, size);
	char *argv[] = {program, argument, nullptr};

	std::string got;
	const bool ended = t_run_caught([&argv] { orvelin_main(2, argv); }, &got);
	const std::string want = expected_text(expected_form(argument), program);
	if (!ended)
		fail("the command form did not end through err", got, want);
	if (got != want)
		fail("answer differs from the table of command letters", got, want);
	free(argument);
	return 0;
}
