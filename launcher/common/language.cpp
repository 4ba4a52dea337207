/*
 * Converts languages to their codes and back, with the same two pairs in both directions.
 */
#include "common/language.h"

namespace ov {

std::string_view language_code(Language language) {
  switch (language) {
    case Language::En:
      return "en";
    case Language::PtBr:
      return "pt-BR";
  }
  // Reached only by a byte outside the enum's two values.
  return "en";
}

std::optional<Language> language_from_code(std::string_view code) {
  if (code == "en") return Language::En;
  if (code == "pt-BR") return Language::PtBr;
  return std::nullopt;
}

}  // namespace ov
