/*
 * Sorts errno values into shortages and words each one for the user; shortOf and the switch list
 * the same four codes and must be changed together.
 */
#include "platform/shortage.h"

#include <cerrno>

namespace qm::pf {

bool shortOf(int err) { return err == EMFILE || err == ENFILE || err == EAGAIN || err == ENOMEM; }

std::string shortageText(int err) {
  switch (err) {
    case EMFILE:
      return "执行器打开的文件描述符已达上限（EMFILE），未能完成。请结束不再需要的命令（kill_command）或等其结束后再试";
    case ENFILE:
      return "系统打开的文件总数已达上限（ENFILE），未能完成。请结束一些不再需要的程序或命令后再试";
    // Worded for a failed process or thread start.
    case EAGAIN:
      return "进程或线程数已达上限（EAGAIN），无法启动新进程。请结束不再需要的命令（kill_command）或等其结束后再试";
    case ENOMEM:
      return "内存不足（ENOMEM），未能完成。请结束一些占用内存的程序或命令后再试";
    default:
      return {};
  }
}

}  // namespace qm::pf
