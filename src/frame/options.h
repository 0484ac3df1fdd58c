// Command-line options: the DOS-style switches and this port's long options.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

// Applies one "/x" or "-x" option; 0 when accepted, else the option letter.
int parse_option(const char* arg);
void print_usage(FILE* out);
// Applies one "--name[=value]" option. Returns 0 when accepted, 1 when unknown or
// malformed, 2 when the option asks the program to end successfully (help, version).
int parse_long_option(const char* arg);
// The paged memory is looked for before the options are parsed: this applies a valid
// --ems-pages first (parse_command_line still rejects a bad one).
void prescan_ems_pages(int argc, char** argv);
// The whole command line, in order. Returns -1 to go on, else the exit code.
int parse_command_line(int argc, char** argv);
// Every word of every long option that stands for a switch by named choices, as
// "--name=WORD" (--video=small ...): the list a test holds each against its switch with.
std::vector<std::string> long_choice_forms();
