// The option parser and its lexing routines.
#pragma once

#include "include/efi.h"

// Applies the options of a NUL-terminated command line (NULL allowed) to the option settings.
// Works on a pool copy of at most the first 2047 bytes; the text itself is never changed. Fails
// only when that copy cannot be allocated, and then applies nothing.
efi_status efi_apply_command_line(const char* command_line);

// True while "efi=nosoftreserve" is not in effect: placement then passes over EFI_MEMORY_SP memory.
bool should_avoid_soft_reserved();

// The first byte at or after text that is not white space; at the latest the terminating NUL.
char* skip_whitespace(char* text);

// Cuts the word at `word` into a name and an optional value (NULL without '='), writing NUL
// bytes into the text and removing the quotes that group it. Returns the next word, or the
// terminating NUL.
char* split_next_param(char* word, char** name, char** value);

// True when one of the comma-separated entries of list is exactly word.
bool match_list_entry(const char* list, const char* word);
