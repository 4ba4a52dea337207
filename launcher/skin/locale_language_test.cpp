/*
 * Checks the language codes and the locale rule on plain text, then the choice made from real
 * environment variables. Tests that change the environment use the LocaleEnv fixture, which saves
 * the three variables before each test and restores them afterwards, so neither the machine's
 * locale nor an earlier test changes a result.
 */
#include "skin/locale_language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace ov {
namespace {

TEST(ParseLanguageCode, OnlyTheExactCodes) {
  EXPECT_EQ(parse_language_code("en"), Language::En);
  EXPECT_EQ(parse_language_code("pt-BR"), Language::PtBr);
  // Near misses: wrong case, a missing region, a trailing space, another region, an underscore for
  // the hyphen.
  for (std::string_view code : {"EN", "pt-br", "pt", "pt-BR ", "", "en-US", "pt_BR"})
    EXPECT_EQ(parse_language_code(code), std::nullopt) << code;
}

TEST(IsPortugueseLocale, LanguagePartBeforeTheFirstSeparator) {
  // "_pt" has an empty language part and "p" only one byte, so both fail on length before a letter
  // is compared.
  const std::pair<std::string_view, bool> cases[] = {
      {"pt_BR.UTF-8", true}, {"PT", true},   {"pt-PT", true},  {"pt@euro", true},      {"Pt.ISO-8859-1", true},
      {"pt", true},          {"", false},    {"C", false},     {"en_US.UTF-8", false}, {"ptx_BR", false},
      {"p", false},          {"_pt", false}, {"POSIX", false}, {"es_ES", false},
  };
  for (const auto& [locale, portuguese] : cases) EXPECT_EQ(is_portuguese_locale(locale), portuguese) << locale;
}

// Sets (or unsets, for nullopt) the locale variables for one test and puts
// back what was there.
class LocaleEnv : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

  void SetUp() override {
    for (std::size_t i = 0; i < 3; ++i) {
      const char* v = std::getenv(kNames[i]);
      // The value is copied, because the pointer from getenv may not survive a later setenv.
      // nullopt keeps an unset variable apart from an empty one.
      saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a failed assertion too, so the variables are put back either
    // way.
    for (std::size_t i = 0; i < 3; ++i) put(kNames[i], saved_[i]);
  }
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  static void set_all(std::optional<std::string> all, std::optional<std::string> messages,
                      std::optional<std::string> lang) {
    put("LC_ALL", all);
    put("LC_MESSAGES", messages);
    put("LANG", lang);
  }

 private:
  std::optional<std::string> saved_[3];
};

TEST_F(LocaleEnv, FirstSetValidNonEmptyVariableWins) {
  struct Case {
    std::optional<std::string> all, messages, lang;
    std::string locale;
    bool portuguese;
  };
  // "C" in LC_ALL ends the search although LANG is Portuguese, while an empty value or the invalid
  // UTF-8 bytes FF FE pass it on to the next variable.
  const Case cases[] = {
      {"", std::nullopt, "pt_BR.UTF-8", "pt_BR.UTF-8", true},
      {"C", std::nullopt, "pt_BR.UTF-8", "C", false},
      {std::nullopt, "pt_PT", "en_GB.UTF-8", "pt_PT", true},
      {std::nullopt, "", "en_GB.UTF-8", "en_GB.UTF-8", false},
      {"\xff\xfe", std::nullopt, "pt_BR", "pt_BR", true},
      {std::nullopt, std::nullopt, std::nullopt, "", false},
      {"", "", "", "", false},
  };
  for (const Case& c : cases) {
    set_all(c.all, c.messages, c.lang);
    EXPECT_EQ(locale_from_env(), c.locale);
    EXPECT_EQ(is_portuguese_locale(locale_from_env()), c.portuguese) << c.locale;
  }
}

// The command line's choice beats the saved setting, which beats the locale.
TEST_F(LocaleEnv, WindowLanguageTakesTheAskedThenTheSavedThenTheLocale) {
  struct Case {
    const char* name;
    std::optional<Language> asked, saved;
    const char* locale;
    Language want;
  };
  const Case cases[] = {
      {"asked over saved and locale", Language::En, Language::PtBr, "pt_BR.UTF-8", Language::En},
      {"asked Portuguese", Language::PtBr, std::nullopt, "C", Language::PtBr},
      {"saved over locale", std::nullopt, Language::En, "pt_BR.UTF-8", Language::En},
      {"saved Portuguese", std::nullopt, Language::PtBr, "en_US.UTF-8", Language::PtBr},
      {"the locale last", std::nullopt, std::nullopt, "pt_BR.UTF-8", Language::PtBr},
      {"no locale is English", std::nullopt, std::nullopt, "", Language::En},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // LC_ALL and LC_MESSAGES are unset, so LANG alone decides; the empty LANG of the last case is
    // skipped, which leaves English.
    set_all(std::nullopt, std::nullopt, std::string(c.locale));
    EXPECT_EQ(window_language(c.asked, c.saved), c.want);
  }
}

}  // namespace
}  // namespace ov
