/*
 * Maps a built-in capability's name to Chinese text that mixes a description with everyday search
 * words. The table is built on the first call and is read-only afterwards, so concurrent callers
 * need no lock. A new built-in capability needs an entry here to be found by Chinese keywords from
 * this table.
 */
#include "capability/builtin_descriptions.h"

#include <map>

namespace qm {

// Names are compared exactly, including case: "web_search" finds its entry and "Web_Search" gets
// the empty text. The returned reference points into static storage and stays valid after the
// call.
const std::string& builtinChineseDescription(const std::string& name) {
  static const std::map<std::string, std::string> table = {
      {"list_workspaces", "列出本机授权给助手的工作区目录。工作空间 目录 授权 有哪些文件夹 能访问哪里"},
      {"list_directory", "列出工作区内某个目录下的文件和子目录。浏览目录 查看文件夹 有什么文件 ls dir"},
      {"read_file", "读取工作区内的文本文件内容。打开文件 查看内容 看看这个文件 读代码 cat"},
      {"write_file", "在工作区内新建或覆盖一个文本文件。保存文件 写入 创建文件 修改文件 存盘"},
      {"make_directory", "在工作区内创建目录。新建文件夹 建目录 mkdir"},
      {"stat_path", "查看工作区内某个路径的元信息：大小、修改时间、是文件还是目录。文件信息 属性 存在吗"},
      {"find_files", "按名称模式在工作区内查找文件。搜索文件 找文件 定位文件在哪 glob"},
      {"run_command",
       "在工作区内执行一条终端命令，可前台等待或后台运行。跑命令 执行脚本 编译 构建 安装依赖 启动服务 shell 终端 "
       "命令行"},
      {"command_output", "读取后台命令已经产生的输出。看日志 查看输出 进度怎么样了"},
      {"wait_command", "等待某条后台命令结束并取回结果。等待完成 跑完了吗"},
      {"kill_command", "终止一条正在运行的后台命令。停止 杀进程 中断 取消命令"},
      {"system_info", "读取本机的系统信息：操作系统、CPU、内存、磁盘。电脑配置 硬件 什么系统 几核 内存多大"},
      {"device_time", "读取本机当前时间与时区。现在几点 日期 今天几号 时区"},
      {"create_checkpoint", "为工作区创建一个快照，之后可以对比或回退。存档 备份 保存现场 改动前先存一份"},
      {"show_changes", "对比工作区与某个快照之间的改动。看看改了什么 差异 diff 变更"},
      {"restore_checkpoint", "把工作区恢复到之前的某个快照。回退 撤销改动 还原 恢复"},
      {"create_worktree", "创建一个隔离的 git 工作树，在不影响当前分支的前提下并行改动。分支 隔离环境 worktree"},
      {"list_worktrees", "列出当前存在的隔离 git 工作树。有哪些工作树 分支列表"},
      {"remove_worktree", "归还并删除一个隔离 git 工作树。清理工作树 删掉分支目录"},
      {"web_search", "用搜索引擎检索互联网。搜索 查资料 网上找 搜一下 google 百度"},
      {"browser_start",
       "启动受控的隔离浏览器，不会用到你自己的浏览器账号和 Cookie。打开浏览器 上网 访问网站 网页 联网"},
      {"browser_navigate", "让隔离浏览器打开一个公网网址。访问网页 打开链接 上网 看新闻 浏览网站 网址"},
      {"browser_snapshot", "读取当前网页的结构与文本，得到可点击元素的引用。看网页内容 网页有什么 抓取页面 读取新闻正文"},
      {"browser_click", "点击网页上的某个元素。点一下 按按钮 点链接 网页交互"},
      {"browser_type", "在网页输入框里填写文字。输入 填表 搜索框打字"},
      {"browser_screenshot", "对当前网页或屏幕内容截图保存。截屏 截图 抓图 看看现在什么样"},
      {"browser_close", "关闭隔离浏览器，释放资源。关掉浏览器 退出网页"},
  };
  // Static because the function returns a reference; a local string would be gone by the time the
  // caller read it.
  static const std::string empty;
  auto it = table.find(name);
  return it == table.end() ? empty : it->second;
}

}  // namespace qm
