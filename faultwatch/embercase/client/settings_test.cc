/*
 * Tests Settings against the exact bytes on disk. SettingsBytes builds a record by hand from fixed
 * offsets, without using Settings::Data, and the tests compare it with what Initialize and the
 * store calls leave in a temporary folder. Where log output matters, a LogCapture is set up before
 * the calls and its text checked after them. The last test runs Initialize and ReadClientId in
 * child processes and compares the ids they report through files with the one finally stored.
 */
#include "embercase/client/settings.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test_support/test_support.h"

namespace embercase {
namespace {

using testing::HasSubstr;
using test_support::LogCapture;
using test_support::ReadBytes;
using test_support::ScopedTempDir;
using test_support::WriteBytes;

// The id of the records written by hand; a repair has to leave a different one.
constexpr uint8_t kClientId[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xEF, 0x4D,
                                   0x81, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// settings.dat from its layout: magic at 0, version at 4, options at 8,
// padding at 12, last attempt at 16, client id at 24.
std::string SettingsBytes(uint32_t magic, uint32_t version, uint32_t options, int64_t last_attempt,
                          const uint8_t* client_id = kClientId) {
  // The zeros also supply the padding at 12 to 15, which no copy below sets.
  std::string bytes(40, '\0');
  memcpy(&bytes[0], &magic, 4);
  memcpy(&bytes[4], &version, 4);
  memcpy(&bytes[8], &options, 4);
  memcpy(&bytes[16], &last_attempt, 8);
  memcpy(&bytes[24], client_id, 16);
  return bytes;
}

// The last attempt is not 0, so a record that was kept can be told from a fresh one.
const std::string kValid = SettingsBytes(0x454D6473, 1, 0, 1700000000);

class SettingsTest : public testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "settings.dat"; }
  FilePath file_path() const { return ScopedTempDir::ToFilePath(file()); }

  ScopedTempDir dir_;
};

// Stored little-endian, 0x454D6473 puts its lowest byte 0x73, 's', first and 0x45, 'E', last.
TEST_F(SettingsTest, MagicIsSdMEOnDisk) {
  EXPECT_EQ(kValid.substr(0, 4), "sdME");
  EXPECT_EQ(Settings::Data::kSettingsMagic, 0x454D6473u);
}

TEST_F(SettingsTest, MissingFileIsCreatedSilentlyWithAFreshRecord) {
  Settings settings;
  LogCapture capture;
  ASSERT_TRUE(settings.Initialize(file_path()));
  EXPECT_EQ(capture.Take(), "");
  std::string bytes = ReadBytes(file());
  ASSERT_EQ(bytes.size(), 40u);
  // Stops at byte 16 because the client id of a fresh record is random; that part is compared with
  // ReadClientId further down.
  EXPECT_EQ(bytes.substr(0, 16), SettingsBytes(0x454D6473, 1, 0, 0).substr(0, 16));
  EXPECT_EQ(bytes.substr(16, 8), std::string(8, '\0'));
  UUID first, second;
  ASSERT_TRUE(settings.ReadClientId(&first));
  ASSERT_TRUE(settings.ReadClientId(&second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(memcmp(&first, bytes.data() + 24, 16), 0);
  // The top four bits of data_3 hold the UUID version.
  EXPECT_EQ(first.data_3 >> 12, 4) << "a version-4 UUID";
}

TEST_F(SettingsTest, ChangesRewriteTheRecordBitExactly) {
  // Options of 6 set bits 1 and 2, which Settings does not define. Going to 7 and back to 6 shows
  // that only bit 0 changes.
  WriteBytes(file(), SettingsBytes(0x454D6473, 1, 6, 1700000000));
  Settings settings;
  ASSERT_TRUE(settings.Initialize(file_path()));
  ASSERT_TRUE(settings.StoreUploadsEnabled(true));
  EXPECT_EQ(ReadBytes(file()), SettingsBytes(0x454D6473, 1, 7, 1700000000));
  ASSERT_TRUE(settings.StoreLastAttemptTime(1800000123));
  ASSERT_TRUE(settings.StoreUploadsEnabled(false));
  EXPECT_EQ(ReadBytes(file()), SettingsBytes(0x454D6473, 1, 6, 1800000123));
}

TEST_F(SettingsTest, ShortDamagedAndNewerFilesAreReplacedLongerOnesAccepted) {
  // The magic is logged in decimal: 0x454D6473 is 1162699891.
  const struct {
    const char* name;
    std::string contents;
    const char* message;  // empty: nothing logged
    bool keeps_record;
  } kCases[] = {
      {"ten bytes", std::string(10, 'x'), "Settings file too small: minimum 40, observed 10", false},
      {"one byte more", kValid + "!", "", true},
      {"newer version", SettingsBytes(0x454D6473, 2, 0, 5), "Settings version is not 1", false},
      {"index magic", SettingsBytes(0x454D4243, 1, 0, 5), "Settings magic is not 1162699891",
       false},
      {"empty", "", "", false},
  };
  for (const auto& c : kCases) {
    WriteBytes(file(), c.contents);
    Settings settings;
    LogCapture capture;
    ASSERT_TRUE(settings.Initialize(file_path())) << c.name;
    std::string log = capture.Take();
    if (*c.message == '\0') {
      EXPECT_EQ(log, "") << c.name;
    } else {
      // The "] " in front and the line break behind make the match cover the whole message, not
      // just a part of it.
      EXPECT_THAT(log, HasSubstr(std::string("] ") + c.message + "\n")) << c.name;
    }
    // Initialize leaves the file of 41 bytes at 41, while each replaced file is at 40 already.
    EXPECT_EQ(ReadBytes(file()).size(), c.keeps_record ? c.contents.size() : 40u)
        << c.name << ": a read alone never truncates";
    // The first write is what cuts the longer file down to 40 bytes.
    ASSERT_TRUE(settings.StoreUploadsEnabled(true)) << c.name;
    std::string bytes = ReadBytes(file());
    ASSERT_EQ(bytes.size(), 40u) << c.name;
    if (c.keeps_record) {
      EXPECT_EQ(bytes, SettingsBytes(0x454D6473, 1, 1, 1700000000)) << c.name;
    } else {
      // The first 24 bytes end where the client id starts. They show uploads on from the call just
      // made and a last attempt of 0, even where the old file held 5.
      EXPECT_EQ(bytes.substr(0, 24), SettingsBytes(0x454D6473, 1, 1, 0).substr(0, 24)) << c.name;
      EXPECT_NE(bytes.substr(24), std::string(reinterpret_cast<const char*>(kClientId), 16))
          << c.name << ": a repair makes a new client id";
    }
  }
}

TEST_F(SettingsTest, ReadingAMissingFileFailsWithoutCreatingIt) {
  Settings settings;
  ASSERT_TRUE(settings.Initialize(file_path()));
  // Removed only after Initialize, which would otherwise create it again.
  std::filesystem::remove(file());
  LogCapture capture;
  UUID id;
  EXPECT_FALSE(settings.ReadClientId(&id));
  EXPECT_THAT(capture.Take(), HasSubstr("] CreateFile " + file().string() +
                                        ": The system cannot find the file specified. (2)\n"));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsTest, ReadingAFileDamagedSinceInitialisationRepairsItOnce) {
  Settings settings;
  ASSERT_TRUE(settings.Initialize(file_path()));
  // Initialize has already succeeded, so the repair of this version 2 record has to come from
  // ReadClientId itself.
  WriteBytes(file(), SettingsBytes(0x454D6473, 2, 0, 5));
  UUID first, second;
  ASSERT_TRUE(settings.ReadClientId(&first));
  ASSERT_TRUE(settings.ReadClientId(&second));
  // A second repair would have made another random id, so equal ids show that the second call read
  // the repaired record.
  EXPECT_EQ(first, second);
  EXPECT_EQ(ReadBytes(file()).substr(0, 24), SettingsBytes(0x454D6473, 1, 0, 0).substr(0, 24));
}

TEST_F(SettingsTest, UnknownOpenFunctionAndSeekOriginAreFatal) {
  // EXPECT_DEATH matches its pattern against the dying child's stderr, so the fatal line has to be
  // logged there.
  mini_selvane::LoggingSettings to_stderr;
  to_stderr.logging_dest = mini_selvane::LOG_TO_STDERR;
  mini_selvane::ConfigureLogging(to_stderr);
  // The value 3 is one past the last open function, so no case of the switch takes it.
  Settings::MakeScopedLockedFileHandleOptions options = {
      static_cast<Settings::OpenFunction>(3), FileWriteMode::kOpenAlways,
      FilePermissions::kOwnerOnly};
  EXPECT_DEATH(Settings::GetHandleFromOptions(file_path(), options), R"(\] NOTREACHED hit\. )");
  EXPECT_DEATH(LoggingSeekFile(InvalidFileHandle(), 0, 3), R"(\] NOTREACHED hit\. )");
}

// Each child reports the client id it read into its own file.
std::vector<std::function<bool()>> ClientIdReaders(const std::filesystem::path& folder,
                                                   int count) {
  std::vector<std::function<bool()>> children;
  for (int i = 0; i < count; ++i) {
    // Captures by value, because the function runs after `folder` and `i` have gone out of scope.
    children.push_back([folder, i] {
      Settings settings;
      if (!settings.Initialize(ScopedTempDir::ToFilePath(folder / "settings.dat"))) return false;
      UUID id;
      if (!settings.ReadClientId(&id)) return false;
      // One file per child, so the reports cannot overwrite each other.
      WriteBytes(folder / ("id." + std::to_string(i)), id.ToText());
      return true;
    });
  }
  return children;
}

TEST_F(SettingsTest, EveryProcessSeesTheOneClientId) {
  const struct {
    const char* name;
    const char* contents;  // null: no file
  } kCases[] = {{"fresh folder", nullptr}, {"damaged file", "damaged"}};
  for (const auto& c : kCases) {
    // The previous case left a valid record behind, which would hide the state this case is about.
    std::filesystem::remove(file());
    if (c.contents != nullptr) WriteBytes(file(), c.contents);
    constexpr int kChildren = 8;
    // No child finds a valid record at the start: the first to hold the exclusive lock writes one,
    // and the others have to take over its id.
    ASSERT_TRUE(test_support::RunInChildren(ClientIdReaders(dir_.path(), kChildren)))
        << c.name;
    // Read after the children are done, so a child whose id was replaced later would no longer
    // match the stored one.
    Settings settings;
    ASSERT_TRUE(settings.Initialize(file_path()));
    UUID stored;
    ASSERT_TRUE(settings.ReadClientId(&stored));
    for (int i = 0; i < kChildren; ++i) {
      EXPECT_EQ(ReadBytes(dir_.path() / ("id." + std::to_string(i))), stored.ToText())
          << c.name << " child " << i;
    }
  }
}

}  // namespace
}  // namespace embercase
