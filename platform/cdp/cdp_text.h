/*
 * Builds the Chinese failure texts, either as fixed strings or around a method name, detail or
 * size, and turns a duration into digits.
 */
#pragma once
// Descriptions of failures, as the client prints them after "浏览器启动失败: " and the like.

#include <chrono>
#include <cstddef>
#include <string>

namespace tavrix::cdp::text {

inline const std::string kBrowserExited = "浏览器已退出";
inline const std::string kConnectionClosed = "与浏览器的连接已关闭";
inline const std::string kWriteTimeout = "向浏览器发送命令超时";
inline const std::string kTabGone = "标签页已关闭";
inline const std::string kReaderFailed = "读取浏览器消息时出错，连接已断开";

inline std::string reader_failed(const std::string &what)
{
    return kReaderFailed + ": " + what;
}

inline std::string message_too_large(std::size_t limit)
{
    // The shift drops any part of a MiB: 67108864 gives 64, and a limit under 1048576 prints 0.
    return "浏览器消息过大（超过" + std::to_string(limit >> 20) + " MiB）";
}

inline std::string timeout(const std::string &method)
{
    return "等待浏览器响应超时（" + method + "）";
}

inline std::string protocol_error(const std::string &what)
{
    return "浏览器返回错误: " + (what.empty() ? std::string("未知错误") : what);
}

inline std::string seconds(std::chrono::milliseconds value)
{
    // Whole seconds, cut off rather than rounded: 1500 ms gives "1".
    return std::to_string(value.count() / 1000);
}

} // namespace tavrix::cdp::text
