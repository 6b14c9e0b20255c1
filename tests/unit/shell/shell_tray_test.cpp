/*
 * Exercises the functions behind a tray tooltip: savepoint times are parsed to Unix seconds,
 * project names are cut from paths, recent savepoints of several projects are merged, and the text
 * is built. The history test gets its cutoff from the time parser, so a broken parser fails it
 * too. two_projects holds its input, chosen around a cutoff of 2024-05-01T08:00:00.
 */
#include "shell/tray_tooltip.hpp"

#include <gtest/gtest.h>

#include <array>

namespace corvane {
namespace {

TEST(ShellTray, SavepointTimesInBothForms) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  };
  // In the form with a month name the offset is applied: 10:00:00 +0900 is 01:00:00 UTC, so
  // 1714557600 - 32400 = 1714525200. The entries with a T ignore it. An empty optional marks text
  // that must be refused.
  for (auto [text, seconds] : std::array<Case, 20>{{
           {"2024-05-01T10:00:00Z", 1714557600},
           {"2024-05-01T10:00:00+09:00", 1714557600},  // the offset is not read
           {"2024-05-01T10:00:00.123456", 1714557600},
           {"2024-13-01T00:00:00", 1735689600},  // no range check: month 13 is next January
           {"+123-01-01T00:00:00", -58285699200},
           {"2024-00-01T00:00:00", 1701388800},  // month 0 is the December before
           {"2024-15-01T00:00:00", 1709251200},  // and 15 this year's March
           {"Wed 4294967295 Jan 2024 00:00:00", 371086878268800},
           {"Wed 1 Jan 100000000 00:00:00", 3155633032780800},
           {"Wed 1 Jan 1099511627777 00:00:00", std::nullopt},
           {"2024-05-01 10:00:00", std::nullopt},
           {"2024-05-01T10:00", std::nullopt},
           {"Wed 1 May 2024 10:00:00 +0900", 1714525200},
           {"Wed  1\tMay 2024 10:00:00 +0900 extra", 1714525200},
           {"Wed 1 May 2024 10:00:00", 1714557600},
           {"Wed 1 May 2024 10:00:00 JST", 1714557600},  // an unreadable offset leaves the time as it is
           {"Wed 1 may 2024 10:00:00", std::nullopt},
           {"Wed 1 May 2024 10:00", std::nullopt},
           {"Wed -1 May 2024 10:00:00", std::nullopt},
           {"", std::nullopt},
       }})
    EXPECT_EQ(parse_savepoint_time(text), seconds) << text;
  // A field cut through a multi-byte character is no number.
  EXPECT_EQ(parse_savepoint_time("202\xC3\xA9-05-01T10:00:00"), std::nullopt);
  EXPECT_EQ(parse_savepoint_time("Wed\u30001 May 2024 10:00:00"), 1714557600);
}

TEST(ShellTray, ProjectNameIsTheLastSegment) {
  EXPECT_EQ(tray_project_name("/work/art"), "art");
  EXPECT_EQ(tray_project_name("/work/art/"), "art");
  EXPECT_EQ(tray_project_name("C:\\Users\\me\\絵"), "絵");
  EXPECT_EQ(tray_project_name("/"), "/");
  EXPECT_EQ(tray_project_name("plain"), "plain");
}

std::vector<ProjectHistory> two_projects() {
  return {
      {"/w/alpha", {{"h1", "newest alpha", "2024-05-01T10:00:00Z"},
                    {"h2", "tie alpha", "2024-05-01T09:00:00Z"},
                    {"h3", "too old", "2024-05-01T07:59:59Z"},
                    {"h4", "unreadable", "yesterday"}}},
      {"/w/beta/", {{"h5", "tie beta", "2024-05-01T09:00:00Z"},
                    {"h6", "edge", "2024-05-01T08:00:00Z"},
                    {"h7", "future", "2030-01-01T00:00:00Z"}}},
  };
}

TEST(ShellTray, RecentItemsAreNewestFirstWithStableTies) {
  // An entry at exactly the cutoff is kept (h6) and one a second earlier is dropped (h3). There is
  // no upper bound, so h7 from 2030 comes first; h4 has no readable time and is left out.
  std::int64_t cutoff = *parse_savepoint_time("2024-05-01T08:00:00");
  auto items = recent_tray_items(two_projects(), cutoff, 10);
  std::vector<std::string> messages;
  for (const auto& item : items) messages.push_back(item.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"future", "newest alpha", "tie alpha", "tie beta", "edge"}));
  // The trailing slash of /w/beta/ does not empty the name.
  EXPECT_EQ(items[3].project_name, "beta");

  EXPECT_EQ(recent_tray_items(two_projects(), cutoff, 2).size(), 2u);
  EXPECT_TRUE(recent_tray_items(two_projects(), cutoff, 0).empty());
}

TEST(ShellTray, TooltipTexts) {
  EXPECT_EQ(tray_tooltip_text({}, 0), "Corvane\n（最近の保存ポイントはありません）");
  std::vector<TrayHistoryItem> items{{"art", 2, "線画"}, {"doc", 1, "draft"}};
  EXPECT_EQ(tray_tooltip_text(items, 0), "Corvane - 最近の保存ポイント\n[art] 線画\n[doc] draft");
  EXPECT_EQ(tray_tooltip_text({}, 3),
            "⚠ バックアップに失敗しました（3 件）\n設定 > バックアップ履歴で確認できます\n\n"
            "Corvane\n（最近の保存ポイントはありません）");
}

}  // namespace
}  // namespace corvane
