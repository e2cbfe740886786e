#pragma once
// Filling a text format the way the platform's string formatting fills one with objects:
// "%@" takes the next argument, "%1$@" ("%2$@", ...) a numbered one (translations may reorder
// them), "%%" is one percent sign. Arguments are inserted as they are, so percent signs inside
// them stay literal. A directive without an argument is left out.
//
// Threads: any thread.
#include <string>
#include <vector>

std::string MRVFormatWithObjects(const std::string& format, const std::vector<std::string>& arguments);
