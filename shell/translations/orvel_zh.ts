<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<!-- The window in Chinese. The captions "Port", "Clients:", "0 clients", "Auto Hide" and the log's column
     names "Time", "Get" and "Response" stay as they are in every language. -->
<context>
    <name>orvel::shell::ControlWindow</name>
    <message>
        <source>Start</source>
        <translation>启动服务</translation>
    </message>
    <message>
        <source>Start serving the app folder on the port in the Port box</source>
        <translation>在 Port 框中的端口上发布应用文件夹</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>停止服务</translation>
    </message>
    <message>
        <source>Stop serving: close the port and every connection</source>
        <translation>停止服务：关闭端口和所有连接</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
    <message>
        <source>Refresh: find the apps again and write their pages anew</source>
        <translation>刷新：重新查找应用并重新生成它们的网页</translation>
    </message>
    <message>
        <source>Open page</source>
        <translation>打开网页</translation>
    </message>
    <message>
        <source>Open the selected app&apos;s page in the web browser</source>
        <translation>在网页浏览器中打开所选应用的网页</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>清空</translation>
    </message>
    <message>
        <source>Clear the request log and the text pane</source>
        <translation>清空请求日志和文本窗格</translation>
    </message>
    <message>
        <source>%1 (%2)</source>
        <translation>%1（%2）</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>The TCP port to serve on; saved in main.ini once the server listens</source>
        <translation>服务使用的 TCP 端口；服务器开始监听后保存到 main.ini</translation>
    </message>
    <message>
        <source>Clients:</source>
        <translation>Clients:</translation>
    </message>
    <message>
        <source>Auto Hide</source>
        <translation>Auto Hide</translation>
    </message>
    <message>
        <source>The apps of the app folder: double-click one to open its page</source>
        <translation>应用文件夹中的应用：双击一个应用即可打开它的网页</translation>
    </message>
    <message>
        <source>Time</source>
        <translation>Time</translation>
    </message>
    <message>
        <source>Get</source>
        <translation>Get</translation>
    </message>
    <message>
        <source>Response</source>
        <translation>Response</translation>
    </message>
    <message>
        <source>The latest GET requests: click a row to see its reply, double-click it to see its decoded path</source>
        <translation>最近的 GET 请求：单击一行查看其回复，双击查看其解码后的路径</translation>
    </message>
    <message>
        <source>0 clients</source>
        <translation>0 clients</translation>
    </message>
    <message>
        <source> The settings were not written back: %1</source>
        <translation> 设置未能写回：%1</translation>
    </message>
    <message>
        <source>every IPv4 and IPv6 address</source>
        <translation>所有 IPv4 和 IPv6 地址</translation>
    </message>
    <message>
        <source>every IPv4 address</source>
        <translation>所有 IPv4 地址</translation>
    </message>
    <message>
        <source>every IPv6 address</source>
        <translation>所有 IPv6 地址</translation>
    </message>
    <message>
        <source>127.0.0.1 and ::1</source>
        <translation>127.0.0.1 和 ::1</translation>
    </message>
    <message>
        <source>Serving %1 on port %2 of %3.</source>
        <translation>正在 %3 的端口 %2 上发布 %1。</translation>
    </message>
    <message>
        <source> Plug-ins run in process %1.</source>
        <translation> 插件运行在进程 %1 中。</translation>
    </message>
    <message>
        <source>Stopped. Press Start to serve again.</source>
        <translation>已停止。按“启动服务”重新开始服务。</translation>
    </message>
    <message>
        <source>File request: %1
The server answered it from the app folder, with the file or an error page. The log keeps the reply texts of JSON requests only.</source>
        <translation>文件请求：%1
服务器已从应用文件夹作答，回复了文件或错误页面。日志只保留 JSON 请求的回复文本。</translation>
    </message>
</context>
</TS>
