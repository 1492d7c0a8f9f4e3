// A report as text for people: what the report reader prints.
#ifndef TOOLS_EMBERCASE_REPORT_REPORT_TEXT_H_
#define TOOLS_EMBERCASE_REPORT_REPORT_TEXT_H_

#include <string>

#include "tools/embercase_report/report_format.h"

namespace embercase_report {

// Lines such as "Exception code: 0xC0000005 (access violation)", the
// registers, every annotation, note and memory range (its first 64 bytes in
// hexadecimal); string values are printed as they are, up to 1024 bytes each.
std::string FormatReport(const CrashReport& report);

}  // namespace embercase_report

#endif  // TOOLS_EMBERCASE_REPORT_REPORT_TEXT_H_
