/*
 * Renders a VaultPath as its vault-relative text by visiting the variant. A dataset path joins its
 * recipients with "__" and then appends visibility, sname and uploader, each after a slash. A
 * transfer path becomes recipient/sname/transfer.json.
 */
#include "fs/vault_path.h"

#include <string>
#include <type_traits>

namespace quenrith::vault_paths {

std::string VaultPath::to_vault_path() const {
  return std::visit(
      [](const auto& p) {
        std::string out;
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, DatasetPath>) {
          constexpr std::string_view kJoin = "__";
          const std::string_view visibility = json_text(p.visibility);
          // The length is summed first so that the string is reserved once. The 3 counts the three
          // slashes, and each recipient after the first adds the two join bytes. For example,
          // recipients a and b, visibility text "plaintext", sname s and uploader u give 4+10+2+2
          // = 18 for "a__b/plaintext/s/u".
          std::size_t length = visibility.size() + p.sname.size() + p.uploader.size() + 3;
          for (std::size_t i = 0; i < p.recipients.size(); ++i) {
            length += p.recipients[i].size() + (i == 0 ? 0 : kJoin.size());
          }
          out.reserve(length);
          // With no recipients the path starts directly with the slash.
          for (std::size_t i = 0; i < p.recipients.size(); ++i) {
            if (i != 0) out.append(kJoin);
            out.append(p.recipients[i]);
          }
          out.append("/")
              .append(visibility)
              .append("/")
              .append(p.sname)
              .append("/")
              .append(p.uploader);
        } else {
          constexpr std::string_view kFile = "/transfer.json";
          out.reserve(p.recipient.size() + 1 + p.sname.size() + kFile.size());
          out.append(p.recipient).append("/").append(p.sname).append(kFile);
        }
        return out;
      },
      kind_);
}

}  // namespace quenrith::vault_paths
