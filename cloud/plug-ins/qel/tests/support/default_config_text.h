// The configuration text of a server opened with the default settings, no
// LSU name and no proxy, as the host reads it.
#pragma once

namespace qeltest {

inline constexpr char kDefaultConfigText[] =
    "name=qel:WRITE_BUFFER_NUM,description=Number of buffers used for write requests,type=int,value=1,fixed=y;"
    "name=qel:WRITE_BUFFER_SIZE,description=Size of buffer used for write requests[byte],type=int,value=10485760,"
    "fixed=n;"
    "name=qel:READ_BUFFER_SIZE,description=Size of read buffer used for read/restore requests[byte],type=int,"
    "value=0,fixed=n;"
    "name=qel:LOG_CURL,description=Log CURL messages,type=string,value=NO,fixed=n;"
    "name=qel:CURL_CONNECT_TIMEOUT,description=CURL Connect calls timeout value[seconds],type=int,value=300,"
    "fixed=n;"
    "name=qel:CURL_TIMEOUT,description=CURL calls timeout value[seconds],type=int,value=900,fixed=n;"
    "name=qel:PROXY_TYPE,description=Specify CURL proxy type(NONE HTTP SOCKS SOCKS4 SOCKS5 SOCKS4A),type=string,"
    "value=NONE,fixed=n;"
    "name=qel:PROXY_IP,description=Specify CURL proxy IP,type=string,value=<your_proxy_ip>,fixed=n;"
    "name=qel:PROXY_PORT,description=Specify CURL proxy port number,type=int,value=70000,fixed=n;";

}  // namespace qeltest
