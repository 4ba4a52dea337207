// Every word the window shows, in English and Brazilian Portuguese. The table
// is part of the program: nothing is read from a file or translated at run
// time. Texts that take values hold "{}" placeholders (filled by
// fill_placeholders, text/format.h); a key has as many in one language as in
// the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/language.h"

namespace ov {

// The values are fixed: they name the texts wherever the window's design
// refers to them by number.
enum class TextKey : std::uint8_t {
  CheckingServer = 0,                 // "Checking server"
  Online = 1,                         // "Online"
  Offline = 2,                        // "Offline"
  Maintenance = 3,                    // "Maintenance"
  StatusUnavailable = 4,              // "Status unavailable"
  OnePlayer = 5,                      // "{} player"
  Players = 6,                        // "{} players"
  News = 7,                           // "News"
  LoadingNews = 8,                    // "Loading news"
  NewsUnavailable = 9,                // "News unavailable"
  NoNewsYet = 10,                     // "No news yet"
  CheckingForUpdates = 11,            // "Checking for updates"
  Installing = 12,                    // "Installing"
  Updating = 13,                      // "Updating"
  Repairing = 14,                     // "Repairing"
  UpToDate = 15,                      // "Up to date"
  ReadyToPlay = 16,                   // "Ready to play"
  ProgressLine = 17,                  // "{}: {} of {}"
  RateAndTimeLeft = 18,               // "{}, {}"
  TimeLeft = 19,                      // "about {} left"
  UpdateFailed = 20,                  // "Update failed"
  ConnectionLost = 21,                // "The connection was lost."
  NotEnoughDiskSpace = 22,            // "There's not enough disk space."
  DownloadDamaged = 23,               // "A download came back damaged."
  UpdateDidNotFinish = 24,            // "The update didn't finish. Retry, or use Repair in Settings."
  GameDidNotStart = 25,               // "The game didn't start"
  TryAgainOrRepair = 26,              // "Try again, or use Repair in Settings. The logs have details."
  UninstallStopped = 27,              // "Uninstall stopped"
  NothingWasRemoved = 28,             // "Nothing was removed. The logs have details."
  Uninstalling = 29,                  // "Uninstalling"
  UninstallCantBeStopped = 30,        // "This can't be stopped. Closing the window lets it finish."
  Uninstalled = 31,                   // "Uninstalled"
  YouCanCloseThisWindow = 32,         // "You can close this window."
  FilesStayedIn = 33,                 // "Your files stayed in {}"
  OlderLauncherFilesStayedIn = 34,    // "Older launcher files stayed in {}"
  ItemsStayed = 35,                   // "{} items stayed, such as {}"
  SomethingWentWrong = 36,            // "Something went wrong. The logs have details."
  CantCheckForUpdates = 37,           // "Can't check for updates"
  YouCanStillPlay = 38,               // "You can still play: the server checks your version at login."
  DownloadServerUnreachable = 39,     // "The download server can't be reached."
  StartReturnsAfterMaintenance = 40,  // "Start returns when maintenance ends."
  GameFilesNeedRepair = 41,           // "The game files need a repair"
  StartReturnsAfterRepair = 42,       // "Start returns once the repair succeeds."
  GameIsRunning = 43,                 // "The game is running"
  UpdatesWaitUntilClosed = 44,        // "Updates wait until it closes."
  CantTellIfGameRuns = 45,            // "Can't tell if the game is running"
  UpdatesAndStartWait = 46,           // "Updates and Start wait. The logs have details."
  Retry = 47,                         // "Retry"
  Start = 48,                         // "Start"
  Wait = 49,                          // "Wait"
  CreateAccount = 50,                 // "Create account"
  Website = 51,                       // "Website"
  Discord = 52,                       // "Discord"
  Settings = 53,                      // "Settings"
  RepairGame = 54,                    // "Repair game"
  Uninstall = 55,                     // "Uninstall"
  InstallLocation = 56,               // "Install location"
  NotAvailableYet = 57,               // "Not available yet"
  LanguageRow = 58,                   // "Language"
  OpenLogsFolder = 59,                // "Open logs folder"
  CloseAfterStart = 60,               // "Close launcher after Start"
  LauncherVersion = 61,               // "Launcher {}"
  LauncherAndGameVersion = 62,        // "Launcher {}, game {}"
  UninstallGame = 63,                 // "Uninstall {}?"
  UninstallExplanation = 64,          // "The game and this launcher are removed either way. ..."
  UninstallKeepFiles = 65,            // "Uninstall, keep my files"
  UninstallEverything = 66,           // "Uninstall and delete everything"
  Cancel = 67,                        // "Cancel"
  WindowCouldNotOpen = 68,            // "The launcher couldn't open its window."
};

inline constexpr std::size_t kTextKeyCount = 69;

// The static UTF-8 text of a key in a language. Allocates nothing. A value
// beyond the last key (a programming error) gives an empty text.
std::string_view ui_text(TextKey key, Language language);

// The language chips' labels, each in its own language and the same whatever
// the window's language.
inline constexpr std::string_view kEnglishChip = "English";
inline constexpr std::string_view kPortugueseChip = "Português";

}  // namespace ov
