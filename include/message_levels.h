// Level markers that begin a message format: the byte 0x01 and a level character.
#pragma once

#define message_level_error "\x01" "3"
#define message_level_warning "\x01" "4"
#define message_level_info "\x01" "6"
#define message_level_continue "\x01" "c"

constexpr char message_level_marker = 0x01;
