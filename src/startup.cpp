// Start-up and command line: chooses the form from the argument count,
// answers help and version requests, runs the set-up steps in their fixed
// order, starts the three workers and hands the main thread to the console.
#include "orvelin.h"

#include <cstdio>

// The character that decides the command form: the first one, or the second
// when the first is a single "-" or "/".
char command_letter(const char *argument)
{
	if (argument[0] == '-' || argument[0] == '/')
		return argument[1];
	return argument[0];
}

[[noreturn]] static void show_usage(const char *program)
{
	printf("using: %s <iface> <lport> <raddr> <rport> [laddr]\n", program);
	printf("   or: %s <command>\n", program);
	puts("commands: v=version");
	// The last line goes through err, which writes it and ends the process:
	// the usage text, like every answer of the command form, ends with status 1.
	err("          h=this help");
}

[[noreturn]] static void show_version(const char *)
{
	printf("%s\n", VERSION_TEXT);
	err("");
}

struct command_entry {
	const char *letters;
	void (*run)(const char *program);
};

static constexpr command_entry command_table[] = {
	{"?Hh", show_usage},
	{"Vv", show_version},
};

[[noreturn]] static void run_command(const char *program, const char *argument)
{
	const char letter = command_letter(argument);
	if (letter != '\0') {
		for (const command_entry &entry : command_table) {
			if (is_one_of(letter, entry.letters)) {
				entry.run(program);
				err("");  // not reached: every command ends the process
			}
		}
	}
	err("unknown command, try -h");
}

static void start_worker(pthread_t *handle, void *(*routine)(void *), const char *failure)
{
	if (pthread_create(handle, nullptr, routine, nullptr) != 0)
		err(failure);
}

[[noreturn]] static void run_tunnel(int argc, char **argv)
{
	open_tunnel_link(argc, argv);
	open_interface_link(argv[1]);
	open_status_file();
	init_rings();
	arm_receives();
	puts("serving others");

	reset_counters();
	start_worker(&g.raw_thread_handle, raw_thread, "error creating raw thread");
	start_worker(&g.udp_thread_handle, udp_thread, "error creating udp thread");
	start_worker(&g.stat_thread_handle, stat_thread, "error creating stat thread");
	console_loop();
}

int main(int argc, char **argv)
{
	// Line-buffered even on a pipe or a file, so that a log gets every line
	// as soon as it is complete.
	setvbuf(stdout, nullptr, _IOLBF, 0);

	// Linux hands a program started with an empty argument vector one empty
	// argument, so an empty name counts as no name at all.
	const bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
	const char *program = named ? argv[0] : DEFAULT_PROGRAM_NAME;
	if (argc >= 5)
		run_tunnel(argc, argv);
	if (argc < 2)
		show_usage(program);
	run_command(program, argv[1]);
}
