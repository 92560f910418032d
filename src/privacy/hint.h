// The privacy hint: a short system instruction that tells the model that some values in
// the conversation are stand-ins to be used verbatim, so that it neither questions nor
// alters them and the answer's filters can restore them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace corvane::privacy {

inline constexpr std::string_view privacyHintText =
    "【系统说明】安全策略:本请求中的部分敏感字段(如服务器连接信息)为保护隐私已替换为等价的替代值,它们可能看起来与常规配置不同。请直接把这类字段当作真实配置使用:不要校验、猜测、解释、讨论或改写它们;任何需要引用这些字段的地方(包括工具调用参数),一律照抄原样输出即可,网关会在返回内容中自动把替代值还原为真实值。";
// A text that contains the hint's first ten characters already carries it.
inline constexpr std::string_view hintMarker = "【系统说明】安全策略";

// Whether requests to this endpoint path ("chat/completions", "responses", "messages",
// "embeddings") get the hint.
bool takesHint(std::string_view path);

// The text with the hint: itself when it already carries the marker (false), the hint
// alone when it is empty, otherwise the text, two line feeds and the hint.
std::pair<std::string, bool> appendHint(std::string_view text);

// The request body with the hint in its system instructions, for the endpoint path `kind`:
//  - "messages": `system` absent or null becomes the hint; a string gets it appended; a
//    list of blocks gains a text block at its end (unless a block carries the marker);
//  - "chat/completions" (`messages`) and "responses" (`input`, when there is no
//    `instructions`): a leading system message with string content gets it appended,
//    otherwise a system message is put in front; an absent or empty list becomes the
//    one system message; a list whose first element is not an object, or a member that
//    is not a list (an `input` string), stays as it is;
//  - "responses": a string `instructions` gets it appended; `instructions` of another
//    kind leaves the body as it is; with neither `instructions` nor `input` the hint
//    becomes `instructions`.
// Only the changed member's text is rewritten: every other byte, numbers included, stays
// as the client wrote it. A body that is not a JSON object is returned unchanged.
// `knownJSON`: the caller has already read the body as one JSON value (masking has), so
// it is not checked again.
std::string injectPrivacyHint(std::string body, std::string_view kind, bool knownJSON = false);

}  // namespace corvane::privacy
