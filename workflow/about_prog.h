// The two screens that open every run, and clearing the console between screens and table redraws.
#pragma once

// Runs "cls" on Windows and "clear" elsewhere through the command shell when standard output is a
// terminal; the result is ignored.
void clear_console();

// Prints the title screen and a blank line, waits for Enter, clears the console.
void title_page();
// Prints the annotation screen and a blank line, waits for Enter, clears the console.
void annotation_page();
