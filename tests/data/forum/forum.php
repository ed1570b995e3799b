<!DOCTYPE html>
<html lang="zh-CN">
<head><meta charset="utf-8"><title>GPT修复论坛 - 首页</title>
<style>
body { font-family: "Noto Sans CJK SC", sans-serif; font-size: 13px; margin: 0; background: #f4f6f9; }
#hd { background: #2b5797; color: #fff; padding: 10px 16px; }
#hd a { color: #fff; margin-right: 14px; text-decoration: none; }
.wp { margin: 12px 16px; }
.bm { background: #fff; border: 1px solid #cdd6e4; margin-bottom: 12px; }
.bm h2 { margin: 0; padding: 6px 10px; background: #e8eef7; font-size: 14px; }
.bm h2 a { color: #2b5797; }
table { width: 100%; border-collapse: collapse; }
td { padding: 5px 10px; border-top: 1px solid #edf0f5; }
td.by { color: #888; width: 220px; }
</style></head>
<body>
<div id="hd"><a href="/">首页</a><a href="/forum.php?mod=guide">导读</a><a href="/search.php">搜索</a><a href="/member.php?mod=register">注册</a><a href="/member.php?mod=logging"></a></div>
<div class="wp">
  <div class="bm">
    <h2><a href="/forum.php?mod=guide&amp;view=newthread">查看新帖</a></h2>
    <table>
      <tr><td><a href="/thread-1021-1-1.html">GPT分区表损坏后如何用34扇区镜像修复</a></td><td class="by"><a href="/thread-1021-1-1.html#lastpost">最后发表: 2026-12-15 21:40</a></td></tr>
      <tr><td><a href="/thread-1019-1-1.html">移动硬盘分区消失，求助</a></td><td class="by"><a href="/thread-1019-1-1.html#lastpost">最后发表: 2026-12-15 20:02</a></td></tr>
      <tr><td><a href="/thread-1017-1-1.html">sgdisk -e 重建备份GPT的注意事项</a></td><td class="by"><a href="/thread-1017-1-1.html#lastpost">最后发表: 2026-12-14 09:13</a></td></tr>
      <tr><td><a href="/thread-1016-1-1.html">&lt;b&gt;CRC32&lt;/b&gt; 校验值为什么会不一致</a></td><td class="by"><a href="/thread-1016-1-1.html#lastpost">最后发表: 2026-12-13 18:55</a></td></tr>
    </table>
  </div>
  <div class="bm"><h2><a href="/home.php?mod=space&amp;do=friend">在线会员</a></h2>
    <p><a href="/space-uid-1.html">admin</a> <a href="/space-uid-7.html">disk_doctor</a></p>
  </div>
  <p><a href="/archiver/">Archiver</a> · <a href="/misc.php?mod=faq">帮助</a></p>
</div>
</body></html>
