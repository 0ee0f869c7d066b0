/*
 * Checks which audio processes are attributed to the meeting application, and the digest that
 * reduces a list of texts to one value. The attribution tests follow the data: a simulated list of
 * running applications is narrowed to the meeting ones, those give bundle paths and identities,
 * and an index of the paths helps to judge a process. Tables pin the edge cases; generated inputs
 * are compared with a slow, plain computation, from fixed seeds so that a failing round can be
 * repeated. Counters check what an answer costs. Paths travel as views, so the texts behind them
 * must outlive their use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/standin/sim_workspace.h"
#include "snapshot/attribution.h"
#include "snapshot/digest.h"

namespace quorelwatch {
namespace {

using standin::SimApplicationInfo;
using standin::SimWorkspace;

TEST(Digest, IsTheOrderIndependentSha256OfTheJoinedTexts) {
  const std::string ab = "0eab8a0a3380abf4c7d1fb0b43b66aafbb64a4b953e4eb2dccca579461912d0c";
  EXPECT_EQ(digest({"a", "b"}), ab);
  EXPECT_EQ(digest({"b", "a"}), ab);
  // Because the separator is not escaped, one text "a|b" and the two texts "a" and "b" join to the
  // same bytes. The generated test below relies on this to hash a list it has joined itself.
  EXPECT_EQ(digest({"a|b"}), ab) << "nothing is escaped";
  // An empty list is valid input with a fixed digest of its own, not an error or an empty result.
  EXPECT_EQ(digest(std::vector<std::string>{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // As text the order is 12, 3, 7, because '1' sorts before '3'; ordering by value would join
  // 3|7|12 and give another digest.
  EXPECT_EQ(digest({"7", "12", "3"}), digest({"12|3|7"})) << "numbers compare as text";
  EXPECT_NE(digest({"a", "a"}), digest({"a"})) << "duplicates stay";
  EXPECT_EQ(digest({"a", "a"}), digest({"a|a"}));
  // The list is passed in descending order, so a digest that sorted the caller's vector in place
  // would leave y, z here.
  const std::vector<std::string> list = {"z", "y"};
  const std::string result = digest(list);
  EXPECT_EQ(list, (std::vector<std::string>{"z", "y"})) << "the caller's list is unchanged";
  EXPECT_EQ(result.size(), 64u);
  EXPECT_EQ(result.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Generated lists, large enough for the radix sort's buckets and small groups both: the digest
// is that of the texts sorted by byte order (std::sort's) and joined, whatever bytes they hold.
TEST(Digest, SortsEveryListAsByteOrderDoes) {
  std::mt19937 random(20261219);
  for (int round = 0; round < 60; ++round) {
    const std::size_t count = random() % 4000;
    // About a third of the rounds get a shared beginning of up to 299 characters, which makes the
    // sort look far into the texts before it finds a difference.
    const std::string prefix(random() % 3 == 0 ? random() % 300 : 0, 'p');
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
      std::string text = random() % 2 == 0 ? prefix : "";
      // Every third round keeps the random part to 0 to 2 characters, so empty texts and
      // duplicates are frequent; the other rounds go up to 11.
      const std::size_t length = random() % (round % 3 == 0 ? 3 : 12);
      for (std::size_t c = 0; c < length; ++c) {
        // Few distinct bytes in some rounds (long shared beginnings, duplicates), any in others.
        text.push_back(static_cast<char>(round % 2 == 0 ? "\x00" "09\xff"[random() % 4]
                                                        : static_cast<char>(random() % 256)));
      }
      texts.push_back(text);
    }
    std::vector<std::string> sorted = texts;
    std::sort(sorted.begin(), sorted.end());
    std::string joined;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      joined += (i > 0 ? "|" : "") + sorted[i];
    }
    // The expected value passes the joined text as a single element, which leaves nothing to sort,
    // so a mismatch points to the order or the joining.
    ASSERT_EQ(digest(texts), count == 0 ? digest(std::vector<std::string>{}) : digest({joined}))
        << "round " << round << ", " << count << " texts";
  }
}

TEST(Attribution, RecognisesTheMeetingApplicationsIdentifiers) {
  // An identifier matches when it is com.microsoft.teams or com.microsoft.teams2, in any letter
  // case, and then either ends or goes on with a dot. So "teams2.x.y" and a bare closing dot pass,
  // while "teamsx", "teams3" and "teams!x" fail, and surrounding spaces are not trimmed away.
  const std::pair<const char*, bool> kIdentifiers[] = {
      {"com.microsoft.teams", true},          {"COM.Microsoft.TEAMS2", true},
      {"com.microsoft.teams.x", true},        {"com.microsoft.teams2.x.y", true},
      {"com.microsoft.teams2", true},         {"com.microsoft.teams.", true},
      {"com.microsoft.teamsx", false},        {"com.microsoft.teams3", false},
      {"com.microsoft.teams2x", false},       {"com.microsoft.team", false},
      {" com.microsoft.teams", false},        {"com.microsoft.teams ", false},
      {"", false},                            {"com.microsoft.teams\xc2\xa0", false},
      {"com.microsoft.outlook", false},       {"com.microsoft.teams2.", true},
      // Every character counts, the first and the last included, in either case.
      {"xom.microsoft.teams", false},         {"xom.microsoft.teams2.x", false},
      {"Com.microsoft.teamS", true},          {"com.microsoft.teamz", false},
      {"com.microsoft.teams2.Helper", true},  {"com.microsoft.teams!x", false},
  };
  for (const auto& [identifier, expected] : kIdentifiers) {
    EXPECT_EQ(teamsBundle(identifier), expected) << '"' << identifier << '"';
  }
}

TEST(Attribution, WritesIdentitiesAsPidColonShortestSeconds) {
  // The seconds use the fewest digits that read back as the same double, with at least one digit
  // after the point: 1712345678.0 keeps its ".0" and 0.1 stays 0.1. Very large and very small
  // values are written out without an exponent, and a missing time becomes 0.0.
  const std::pair<std::pair<std::int32_t, std::optional<double>>, const char*> kIdentities[] = {
      {{4242, std::nullopt}, "4242:0.0"},
      {{7, 1712345678.25}, "7:1712345678.25"},
      {{7, 1712345678.0}, "7:1712345678.0"},
      {{-1, 0.5}, "-1:0.5"},
      {{9, 0.1}, "9:0.1"},
      {{9, 1712345678.123456}, "9:1712345678.123456"},
      {{9, 9007199254740992.0}, "9:9007199254740992.0"},
      {{9, 0.0001}, "9:0.0001"},
  };
  for (const auto& [input, expected] : kIdentities) {
    EXPECT_EQ(processIdentity(input.first, input.second), expected);
  }
}

// Four applications in a fixed order, two of them meeting applications, with the handles of those
// two kept so that tests can compare by identity. The values are pid, bundle identifier, bundle
// path, executable path and launch time.
struct Fixture {
  Fixture() {
    classic = workspace.add({100, "com.microsoft.teams", "/Applications/Microsoft Teams.app",
                             "/Applications/Microsoft Teams.app/Contents/MacOS/Teams", 10.5});
    workspace.add({101, "com.apple.Safari", "/Applications/Safari.app",
                   "/Applications/Safari.app/Contents/MacOS/Safari", 11.0});
    // Without an identifier this one cannot match, and must be passed over without its missing
    // value being read.
    workspace.add({102, std::nullopt, "/x.app", "/x.app/x", std::nullopt});
    modern = workspace.add({103, "com.microsoft.teams2", std::nullopt,
                            "/Applications/Microsoft Teams (work or school).app/x", std::nullopt});
  }
  SimWorkspace workspace;
  std::shared_ptr<standin::SimApplication> classic;
  std::shared_ptr<standin::SimApplication> modern;
};

TEST(Attribution, ListsTheMeetingApplicationsWithTheirPathsAndIdentities) {
  Fixture f;
  const auto teams = teamsApplications(f.workspace);
  ASSERT_EQ(teams.size(), 2u);
  // Comparing handles shows that the result shares the workspace's own objects, in the order they
  // were added.
  EXPECT_EQ(teams[0], f.classic);
  EXPECT_EQ(teams[1], f.modern);
  // The instance without a bundle URL has an identity but no bundle path.
  EXPECT_EQ(teamsBundlePaths(teams),
            (std::vector<std::string_view>{"/Applications/Microsoft Teams.app"}));
  // The launch time 10.5 gives "100:10.5"; pid 103 has no launch time and falls back to "103:0.0".
  EXPECT_EQ(applicationIdentities(teams), (std::vector<std::string>{"100:10.5", "103:0.0"}));

  SimWorkspace none;
  none.add({5, "com.apple.Music", "/M.app", "/M.app/M", 1.0});
  EXPECT_TRUE(teamsApplications(none).empty());
}

// Generated lists of applications, paths repeated in any order and some missing: each path once,
// in the order first met, as a list that remembers what it has seen gives them.
TEST(Attribution, GivesEachBundlePathOnceInTheOrderFirstMet) {
  std::mt19937 random(20261220);
  for (int round = 0; round < 40; ++round) {
    SimWorkspace workspace;
    // Even rounds draw from at most 4 paths, so nearly everything repeats; odd rounds draw from up
    // to 300, so many paths are new.
    const std::size_t distinct = 1 + random() % (round % 2 == 0 ? 4 : 300);
    std::vector<std::string_view> expected;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < distinct; ++i) {
      // The closing number keeps the paths distinct, while the run of 0 to 2 letters varies their
      // length and sort order, so first-met order differs from sorted order.
      paths.push_back("/p" + std::string(random() % 3, 'a') + std::to_string(i));
    }
    const std::size_t count = random() % 600;
    for (std::size_t i = 0; i < count; ++i) {
      std::optional<std::string> path;
      if (random() % 5 != 0) {
        path = paths[random() % distinct];
      }
      workspace.add({static_cast<std::int32_t>(i + 1), "com.microsoft.teams2", path, "/x",
                     std::nullopt});
    }
    std::vector<std::string> seen;
    for (const auto& application : workspace.runningApplications()) {
      const auto path = application->bundlePath();
      if (path && std::find(seen.begin(), seen.end(), *path) == seen.end()) {
        seen.emplace_back(*path);
        expected.push_back(*path);
      }
    }
    // All the applications carry a matching identifier, so the unfiltered list can be passed
    // directly.
    EXPECT_EQ(teamsBundlePaths(workspace.runningApplications()), expected) << "round " << round;
  }
}

TEST(Attribution, AttributesAnAudioProcessByTheFirstSignThatHolds) {
  const BundlePaths paths({"/Applications/Microsoft Teams.app", "/Other.app"});
  struct Case {
    const char* name;
    SimApplicationInfo app;  // pid 0 stands for no running application
    const char* bundleID;
    bool expected;
  };
  // The signs are the process's own identifier, then the application's, then an executable path
  // inside a known bundle. Inside means the bundle path followed by a slash: "Microsoft
  // Teams.app2/x" starts with a known path but goes on with '2', and a path equal to the bundle
  // has nothing after it.
  const Case kCases[] = {
      {"own identifier", {0}, "com.microsoft.teams2.helper", true},
      {"application's identifier", {50, "com.microsoft.teams2"}, "com.other", true},
      {"executable inside a bundle",
       {50, "com.other", std::nullopt, "/Applications/Microsoft Teams.app/Contents/Helpers/h"},
       "com.other.helper", true},
      {"executable inside the second bundle", {50, "x", std::nullopt, "/Other.app/x"}, "y", true},
      {"executable equal to the bundle path",
       {50, "x", std::nullopt, "/Applications/Microsoft Teams.app"}, "y", false},
      {"executable in a sibling bundle",
       {50, "x", std::nullopt, "/Applications/Microsoft Teams.app2/x"}, "y", false},
      {"prefix is case-sensitive",
       {50, "x", std::nullopt, "/applications/microsoft teams.app/x"}, "y", false},
      {"no executable", {50, "x"}, "y", false},
      {"no running application", {0}, "com.other", false},
  };
  for (const Case& c : kCases) {
    SimWorkspace workspace;
    std::shared_ptr<standin::SimApplication> app;
    if (c.app.pid != 0) {
      app = workspace.add(c.app);
    }
    const TeamsVerdict verdict = isTeamsProcess(workspace, 50, c.bundleID, paths);
    EXPECT_EQ(verdict.isTeams, c.expected) << c.name;
    // The verdict carries the application it looked up even when the process is not a meeting one,
    // and null when there is none.
    EXPECT_EQ(verdict.application, app) << c.name;
    // One lookup is made in each case, also where the process's own identifier already decides.
    EXPECT_EQ(workspace.lookups(), 1u) << c.name;
  }
}

// The index finds what a comparison with every path finds, over generated paths of parts that
// meet at their edges (empty parts, doubled and closing slashes, one part the start of another):
// the first path in order that holds the executable, and the longest.
TEST(Attribution, TheIndexOfBundlePathsFindsWhatEveryComparisonFinds) {
  const char* const kParts[] = {"", "A", "A.app", "Ab", "b", ".", ".."};
  std::mt19937 random(20270104);
  const auto path = [&] {
    // One path in five starts without a slash, and with no parts drawn it is empty, so the index
    // also meets relative and empty paths.
    std::string text = random() % 5 == 0 ? "" : "/";
    const std::size_t parts = random() % 5;
    for (std::size_t i = 0; i < parts; ++i) {
      text += std::string(i == 0 ? "" : "/") + kParts[random() % std::size(kParts)];
    }
    return text;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> texts;
    for (std::size_t i = random() % 8; i > 0; --i) {
      texts.push_back(path());
    }
    std::vector<std::string_view> views(texts.begin(), texts.end());
    // Sorting serves to bring duplicates together for unique; the shuffle then restores an
    // arbitrary order, without which the first match would be tested in sorted order alone. The
    // views point into texts, which must not change from here on.
    std::sort(views.begin(), views.end());
    views.erase(std::unique(views.begin(), views.end()), views.end());
    std::shuffle(views.begin(), views.end(), random);
    const BundlePaths index(views);
    for (int look = 0; look < 40; ++look) {
      const std::string executable = path() + (random() % 2 == 0 ? "/x" : "");
      std::optional<std::string_view> first, longest;
      for (const std::string_view bundle : views) {
        // For the executable /A/b/x and the bundles /A, /A/b in that order, first stays /A while
        // longest moves on to /A/b; in the opposite order both are /A/b.
        if (insideBundle(executable, bundle)) {
          first = first.value_or(bundle);
          if (!longest || bundle.size() > longest->size()) {
            longest = bundle;
          }
        }
      }
      const BundlePaths::Holding found = index.holding(executable);
      ASSERT_EQ(found.first, first) << "round " << round << ": " << executable;
      ASSERT_EQ(found.longest, longest) << "round " << round << ": " << executable;
    }
  }
}

// An executable's path is looked up a part at a time, whatever the number of bundle paths: each
// of 20,000 processes against 20,000 distinct paths costs what it costs against one.
TEST(Attribution, AnExecutableCostsItsPathsPartsWhateverTheNumberOfBundles) {
  std::vector<std::string> distinct;
  for (int i = 0; i < 20000; ++i) {
    distinct.push_back("/Applications/Microsoft Teams " + std::to_string(i) + ".app");
  }
  // The views refer to the strings in distinct, so that vector has to stay alive and unmodified
  // while the index is used.
  const BundlePaths many(std::vector<std::string_view>(distinct.begin(), distinct.end()));
  const BundlePaths one({"/Applications/Microsoft Teams.app"});
  for (int i = 0; i < 20000; ++i) {
    const std::string executable =
        "/Applications/Other " + std::to_string(i) + ".app/Contents/MacOS/Other";
    EXPECT_FALSE(many.holding(executable).first);
    EXPECT_FALSE(one.holding(executable).first);
  }
  // The counts are compared after both indexes have answered the same 20,000 lookups, and before
  // the extra lookup below goes to one of them. The next line also caps them at an average of
  // three steps a lookup.
  EXPECT_EQ(many.steps(), one.steps());
  EXPECT_LE(many.steps(), 20000u * 3);
  // The misses above would also pass with an index that finds nothing; this shows that the large
  // one does find its paths.
  EXPECT_EQ(many.holding(distinct[123] + "/Contents/MacOS/MSTeams").first, distinct[123]);
}

TEST(Attribution, FetchesTheApplicationsIdentifierOnlyWhenTheOwnOneFails) {
  SimWorkspace workspace;
  const auto app = workspace.add({50, "com.microsoft.teams"});
  // The empty set of bundle paths leaves the identifiers as the only possible signs, so the read
  // counter tells which one decided: 0 after the first call, 1 after the second.
  EXPECT_TRUE(isTeamsProcess(workspace, 50, "com.microsoft.teams", {}).isTeams);
  EXPECT_EQ(app->bundleIdentifierReads(), 0u);
  EXPECT_TRUE(isTeamsProcess(workspace, 50, "com.other", {}).isTeams);
  EXPECT_EQ(app->bundleIdentifierReads(), 1u);
}

// The simulated list and its index by pid, over generated lists of both kinds of application
// (some pids repeated, some apart by a multiple of a power of two): the list keeps its order,
// a lookup finds the first application added with its pid and nothing for others, and a handle
// outlives the list it came from.
TEST(SimWorkspace, FindsTheFirstApplicationOfEachPidAndHandlesOutliveTheList) {
  std::mt19937 random(20261220);
  for (int round = 0; round < 40; ++round) {
    SimWorkspace workspace;
    std::map<std::int32_t, const platform::RunningApplication*> first;
    std::vector<std::int32_t> order;
    const std::size_t count = random() % 3000;
    // Half the rounds reserve room first and half let the list grow, and the results must be the
    // same.
    if (round % 2 == 0) {
      workspace.reserve(count);
    }
    for (std::size_t i = 0; i < count; ++i) {
      // A quarter of the pids come from 0 to 49 and repeat often. Half of the rest are multiples
      // of 2^20, equal in their low 20 bits, which would crowd together in an index that used just
      // those bits; the others are arbitrary and may be negative.
      const auto pid = static_cast<std::int32_t>(random() % 4 == 0 ? random() % 50
                                                 : random() % 2 == 0 ? (random() % 4096) << 20
                                                                     : random());
      if (random() % 3 == 0) {
        workspace.add({pid, "com.example.a", std::nullopt, std::nullopt, 1.5});
      } else {
        workspace.addPid(pid);
      }
      // The application just added is the last in the list, and try_emplace keeps the earlier
      // entry when a pid comes again, so the map holds the first application of each pid.
      first.try_emplace(pid, workspace.runningApplications().back().get());
      order.push_back(pid);
    }
    // These handles share ownership, which is what keeps the applications alive after the clear
    // below.
    const std::vector<platform::ApplicationHandle> held = workspace.runningApplications();
    ASSERT_EQ(held.size(), order.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
      ASSERT_EQ(held[i]->processIdentifier(), order[i]);
    }
    for (const auto& [pid, application] : first) {
      ASSERT_EQ(workspace.applicationForProcess(pid).get(), application) << pid;
    }
    for (int i = 0; i < 200; ++i) {
      const auto pid = static_cast<std::int32_t>(random());
      // A random pid may happen to be in the list, and such a draw is skipped.
      if (!first.contains(pid)) {
        ASSERT_EQ(workspace.applicationForProcess(pid), nullptr);
      }
    }
    workspace.clear();
    EXPECT_TRUE(workspace.runningApplications().empty());
    // A pid that was found before must be gone from the index as well as from the list; an empty
    // round has no such pid and asks for 1.
    EXPECT_EQ(workspace.applicationForProcess(order.empty() ? 1 : order.front()), nullptr);
    for (std::size_t i = 0; i < held.size(); ++i) {
      ASSERT_EQ(held[i]->processIdentifier(), order[i]) << "a handle outlives the list";
    }
  }
}

}  // namespace
}  // namespace quorelwatch
