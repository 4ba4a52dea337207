/*
 * Holds the window's texts as pairs in a constant array and looks them up by key and language. A
 * key's number is used directly as the array index, so nothing but position ties a row to its key.
 * A row inserted, dropped or moved without the same change in TextKey shifts the texts of the keys
 * around it. The array is built at compile time and never changes, so lookups need no setup and no
 * locking.
 */
#include "text/text_table.h"

#include <array>

namespace ov {

namespace {

// One row of the table. The views point at string literals, which live as long as the program, so
// a returned text can be kept without copying. Placeholders carry no number and are filled from
// left to right, so both languages must take their values in the same order: "{}: {} of {}" and
// "{}: {} de {}" both expect the activity, then the amount done, then the total.
struct Texts {
  std::string_view en;
  std::string_view pt;
};

// In key order; the position is the key's value.
constexpr std::array<Texts, kTextKeyCount> kTable{{
    {"Checking server", "Verificando servidor"},
    {"Online", "Online"},
    {"Offline", "Offline"},
    {"Maintenance", "Manutenção"},
    {"Status unavailable", "Status indisponível"},
    {"{} player", "{} jogador"},
    {"{} players", "{} jogadores"},
    {"News", "Novidades"},
    {"Loading news", "Carregando novidades"},
    {"News unavailable", "Novidades indisponíveis"},
    {"No news yet", "Nenhuma novidade por enquanto"},
    {"Checking for updates", "Procurando atualizações"},
    {"Installing", "Instalando"},
    {"Updating", "Atualizando"},
    {"Repairing", "Reparando"},
    {"Up to date", "Tudo atualizado"},
    {"Ready to play", "Pronto para jogar"},
    {"{}: {} of {}", "{}: {} de {}"},
    {"{}, {}", "{}, {}"},
    {"about {} left", "cerca de {} restantes"},
    {"Update failed", "A atualização falhou"},
    {"The connection was lost.", "A conexão foi perdida."},
    {"There's not enough disk space.", "Não há espaço suficiente em disco."},
    {"A download came back damaged.", "Um download chegou corrompido."},
    {"The update didn't finish. Retry, or use Repair in Settings.",
     "A atualização não terminou. Tente de novo ou use Reparar em Configurações."},
    {"The game didn't start", "O jogo não iniciou"},
    {"Try again, or use Repair in Settings. The logs have details.",
     "Tente de novo ou use Reparar em Configurações. Veja os detalhes nos logs."},
    {"Uninstall stopped", "A desinstalação parou"},
    {"Nothing was removed. The logs have details.", "Nada foi removido. Veja os detalhes nos logs."},
    {"Uninstalling", "Desinstalando"},
    {"This can't be stopped. Closing the window lets it finish.",
     "Isso não pode ser interrompido. Fechar a janela deixa terminar."},
    {"Uninstalled", "Desinstalado"},
    {"You can close this window.", "Você pode fechar esta janela."},
    {"Your files stayed in {}", "Seus arquivos ficaram em {}"},
    {"Older launcher files stayed in {}", "Arquivos antigos do launcher ficaram em {}"},
    {"{} items stayed, such as {}", "{} itens ficaram, como {}"},
    {"Something went wrong. The logs have details.", "Algo deu errado. Veja os detalhes nos logs."},
    {"Can't check for updates", "Não foi possível verificar atualizações"},
    {"You can still play: the server checks your version at login.",
     "Você pode jogar: a versão é verificada no login."},
    {"The download server can't be reached.", "O servidor de download não responde."},
    {"Start returns when maintenance ends.", "O jogo volta quando a manutenção terminar."},
    {"The game files need a repair", "Os arquivos do jogo precisam de reparo"},
    {"Start returns once the repair succeeds.", "O jogo volta quando o reparo terminar."},
    {"The game is running", "O jogo está aberto"},
    {"Updates wait until it closes.", "As atualizações aguardam até ele fechar."},
    {"Can't tell if the game is running", "Não foi possível saber se o jogo está aberto"},
    {"Updates and Start wait. The logs have details.", "Atualizações e início aguardam. Veja os detalhes nos logs."},
    {"Retry", "Tentar de novo"},
    {"Start", "Iniciar"},
    {"Wait", "Aguarde"},
    {"Create account", "Criar conta"},
    {"Website", "Site"},
    {"Discord", "Discord"},
    {"Settings", "Configurações"},
    {"Repair game", "Reparar jogo"},
    {"Uninstall", "Desinstalar"},
    {"Install location", "Local de instalação"},
    {"Not available yet", "Ainda não disponível"},
    {"Language", "Idioma"},
    {"Open logs folder", "Abrir pasta de logs"},
    {"Close launcher after Start", "Fechar o launcher ao iniciar"},
    {"Launcher {}", "Launcher {}"},
    {"Launcher {}, game {}", "Launcher {}, jogo {}"},
    {"Uninstall {}?", "Desinstalar {}?"},
    {"The game and this launcher are removed either way. Settings, logs and screenshots go only if you say so.",
     "O jogo e este launcher serão removidos de qualquer forma. Configurações, logs e capturas só saem se você "
     "pedir."},
    {"Uninstall, keep my files", "Desinstalar e manter meus arquivos"},
    {"Uninstall and delete everything", "Desinstalar e apagar tudo"},
    {"Cancel", "Cancelar"},
    {"The launcher couldn't open its window.", "O launcher não conseguiu abrir a janela."},
}};

}  // namespace

// The lookup goes from key to index to row, then picks the language. TextKey::ProgressLine is 17,
// for example, and selects the eighteenth row. Callers get the template as it stands and fill its
// placeholders themselves.
std::string_view ui_text(TextKey key, Language language) {
  // Only a programming error makes a key beyond the table; an empty label
  // beats reading past it.
  const auto index = static_cast<std::size_t>(key);
  // The array size is kTextKeyCount, so 69 is the first index refused. That count must grow
  // together with the enum and the rows: extra rows beyond it don't compile, while missing ones
  // would be left as empty texts at the end of the array.
  if (index >= kTable.size()) return {};
  const Texts& texts = kTable[index];
  // There is no default case, which lets compilers that check switches over enums warn when a
  // language is added without a case here.
  switch (language) {
    case Language::En:
      return texts.en;
    case Language::PtBr:
      return texts.pt;
  }
  // Reached only by a Language value outside the two cases above, since an enum variable can hold
  // a number that no enumerator names. English is the fallback.
  return texts.en;
}

}  // namespace ov
