// Command entry points. Each receives the arguments that follow the command
// word: count is the number of them, args the first of them.
#pragma once

namespace tessel {

void cmd_backup(int count, char** args);
void cmd_check(int count, char** args);
void cmd_convert(int count, char** args);
void cmd_extract(int count, char** args);
void cmd_gen(int count, char** args);
void cmd_info(int count, char** args);
void cmd_load(int count, char** args);
void cmd_rebuild(int count, char** args);
void cmd_size(int count, char** args);
void cmd_tree(int count, char** args);
void cmd_unload(int count, char** args);
void cmd_zero(int count, char** args);

}  // namespace tessel
