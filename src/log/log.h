// hwrosterd's log: one line per event on standard error, its level word
// first ("info: ", "warning: ", "error: "). A line is written with a single
// write, so that lines from several threads never mix, and a message never
// spans lines: its control bytes (line feeds among them, as in a database's
// error text) are written as \xNN. Uses nothing of the project.
#pragma once

#include <string>
#include <string_view>

enum class LogLevel { kInfo, kWarning, kError };

// The line for a message, line feed included.
std::string log_text(LogLevel level, std::string_view message);

// Formats like printf and writes the line to standard error.
void log_line(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
