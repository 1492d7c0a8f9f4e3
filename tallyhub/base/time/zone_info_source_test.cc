/*
 * Checks the zone source factory from two sides. Most tests call CreateZoneInfoSource directly
 * with a stub loader and read the bytes of the source it returns, capturing standard error because
 * a fallback logs a warning. The death tests go through absl::LoadTimeZone in child processes,
 * which shows that the factory is installed in the time library and that its data parses as a
 * zone.
 */
#include "base/time/zone_info_source.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;

// Finding nothing for every name drives CreateZoneInfoSource on to its compiled-in table, whatever
// zone files the machine has.
const ZoneInfoSourceLoader kLoaderWithoutFiles = [](const std::string&) {
  return std::unique_ptr<ZoneInfoSource>();
};

// Relies on Read returning 0 only at the end of the data; a short count is still appended and the
// loop goes on.
std::string ReadAll(ZoneInfoSource& source) {
  std::string bytes;
  char buffer[512];
  while (size_t count = source.Read(buffer, sizeof buffer)) bytes.append(buffer, count);
  return bytes;
}

TEST(ZoneInfoSourceTest, TheEmbeddedZoneIsTheStandardCompilation) {
  const ZoneInfoEntry* zone = FindCriticalZone("America/Los_Angeles");
  ASSERT_NE(zone, nullptr);
  EXPECT_EQ(zone->size, 2852u);
  // TZif data contains zero bytes, so the string is built with an explicit size.
  std::string data(reinterpret_cast<const char*>(zone->data), zone->size);
  EXPECT_EQ(data.substr(0, 5), "TZif2");
  // The last 24 bytes are the footer: a POSIX rule between two newlines, with daylight time from
  // the second Sunday of March to the first Sunday of November.
  EXPECT_EQ(data.substr(data.size() - 24), "\nPST8PDT,M3.2.0,M11.1.0\n");
  EXPECT_EQ(FindCriticalZone("America/New_York"), nullptr);
}

TEST(ZoneInfoSourceTest, ReadingInPiecesAndSkipping) {
  testing::internal::CaptureStderr();
  std::unique_ptr<ZoneInfoSource> source =
      CreateZoneInfoSource("America/Los_Angeles", kLoaderWithoutFiles);
  std::unique_ptr<ZoneInfoSource> skipping =
      CreateZoneInfoSource("crit:America/Los_Angeles", kLoaderWithoutFiles);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(source, nullptr);
  std::vector<size_t> pieces;
  char buffer[1000];
  // The 2852 bytes arrive as 1000, 1000 and 852; the fourth read finds nothing left and returns 0.
  for (int i = 0; i < 4; ++i) pieces.push_back(source->Read(buffer, sizeof buffer));
  EXPECT_THAT(pieces, ElementsAre(1000, 1000, 852, 0));
  EXPECT_EQ(source->Version(), "");

  ASSERT_NE(skipping, nullptr);
  // Skipping 2850 of 2852 bytes leaves 2. Once those are read, Skip(10) has nothing to pass over
  // but still returns 0.
  EXPECT_EQ(skipping->Skip(2850), 0);
  EXPECT_EQ(skipping->Read(buffer, sizeof buffer), 2u);
  EXPECT_EQ(skipping->Skip(10), 0);
  EXPECT_EQ(skipping->Read(buffer, sizeof buffer), 0u);
}

TEST(ZoneInfoSourceTest, FallbackLinesAndWhatTheLoaderIsAskedFor) {
  struct Case {
    const char* requested;
    const char* loader_asked;
    bool embedded;
  };
  // The loader sees the name after "Etc/Unknown" is replaced but with "crit:" still on it, since
  // that prefix is removed only for the table lookup.
  for (const Case& c :
       {Case{"America/Los_Angeles", "America/Los_Angeles", true},
        Case{"crit:America/Los_Angeles", "crit:America/Los_Angeles", true},
        Case{"Etc/Unknown", "Etc/GMT", false}, Case{"Europe/Paris", "Europe/Paris", false}}) {
    std::vector<std::string> asked;
    ZoneInfoSourceLoader loader = [&asked](const std::string& name) {
      asked.push_back(name);
      return std::unique_ptr<ZoneInfoSource>();
    };
    testing::internal::CaptureStderr();
    std::unique_ptr<ZoneInfoSource> source = CreateZoneInfoSource(c.requested, loader);
    std::string err = testing::internal::GetCapturedStderr();
    // A single expected element also proves that the loader is called exactly once per request.
    EXPECT_THAT(asked, ElementsAre(c.loader_asked)) << c.requested;
    EXPECT_EQ(source != nullptr, c.embedded) << c.requested;
    if (c.embedded) {
      EXPECT_THAT(err,
                  ContainsRegex("^W0000 00:00:[0-9.]+ +[0-9]+ zone_info_source\\.cc:122\\] "
                                "Falling back to critical America/Los_Angeles zoneinfo data\n$"));
    } else {
      EXPECT_EQ(err, "") << c.requested;
    }
  }
}

TEST(ZoneInfoSourceTest, ALoaderThatFindsTheZoneWins) {
  static const unsigned char kBytes[] = {'T', 'Z', 'i', 'f'};
  // The static array outlives the source, which keeps only pointers into it.
  ZoneInfoSourceLoader loader = [](const std::string&) {
    return std::unique_ptr<ZoneInfoSource>(new InMemoryZoneInfoSource(kBytes, sizeof kBytes));
  };
  testing::internal::CaptureStderr();
  std::unique_ptr<ZoneInfoSource> source = CreateZoneInfoSource("America/Los_Angeles", loader);
  // No warning appears because the loader's source is returned before the table is consulted.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(ReadAll(*source), "TZif");
}

// The time library loads a zone once per process, so each zone is loaded in a
// child of its own, with TZDIR pointing where there are no zone files.
void LoadInFreshProcess(const char* zone_name, const char* expected_time) {
  // Must precede the first zone load; the final 1 replaces a TZDIR the environment already has.
  setenv("TZDIR", "/nonexistent/zoneinfo", 1);
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(zone_name, &zone)) {
    std::fprintf(stderr, "[no zone]");
    std::exit(1);
  }
  // The instant is 2026-12-27 12:00 UTC, which is 04:00 in Los Angeles at eight hours behind.
  std::string text = absl::FormatTime("%Y-%m-%d %H:%M %Z", absl::FromUnixSeconds(1798372800), zone);
  std::fprintf(stderr, "[%s]", text.c_str());
  std::exit(text == expected_time ? 0 : 2);
}

TEST(ZoneInfoSourceDeathTest, TheTimeLibraryFallsBackToTheEmbeddedZone) {
  EXPECT_EXIT(LoadInFreshProcess("America/Los_Angeles", "2026-12-27 04:00 PST"),
              testing::ExitedWithCode(0),
              "zone_info_source\\.cc:122\\] Falling back to critical America/Los_Angeles zoneinfo "
              "data\n\\[2026-12-27 04:00 PST\\]");
  EXPECT_EXIT(LoadInFreshProcess("crit:America/Los_Angeles", "2026-12-27 04:00 PST"),
              testing::ExitedWithCode(0), "Falling back to critical America/Los_Angeles");
}

TEST(ZoneInfoSourceDeathTest, ZonesWithoutFilesOrEmbeddedDataAreNotFound) {
  // Looked up as "Etc/GMT", which has neither a file here nor a table entry. The child exits
  // before it compares times, so the expected time is not used.
  EXPECT_EXIT(LoadInFreshProcess("Etc/Unknown", ""), testing::ExitedWithCode(1), "\\[no zone\\]");
  EXPECT_EXIT(LoadInFreshProcess("Asia/Tokyo", ""), testing::ExitedWithCode(1), "\\[no zone\\]");
}

}  // namespace
}  // namespace base
