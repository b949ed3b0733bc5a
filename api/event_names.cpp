// Event names as hosts receive them: code page 936 (GBK) bytes, not UTF-8.
#include "api/event_names.h"

namespace {

// Each entry is the GBK encoding of the name; the comment shows it in UTF-8.
const char* const kEventNameTable[kEventNameCount] = {
    "\xB1\xA3\xC1\xF4\xCF\xFB\xCF\xA2\xD7\xD6",             // 0 保留消息字
    "USB\xC9\xE8\xB1\xB8\xB2\xE5\xC8\xEB\xD7\xB4\xCC\xAC",  // 1 USB设备插入状态
    "usb\xC9\xE8\xB1\xB8\xD2\xC6\xB3\xF6\xD7\xB4\xCC\xAC",  // 2 usb设备移出状态
    "PC\xD5\xAA\xBB\xFA",                                   // 3 PC摘机
    "PC\xB9\xD2\xBB\xFA",                                   // 4 PC挂机
    "\xCA\xD6\xB1\xFA\xD5\xAA\xBB\xFA",                     // 5 手柄摘机
    "\xCA\xD6\xB1\xFA\xB9\xD2\xBB\xFA",                     // 6 手柄挂机
    "\xC3\xE2\xCC\xE1\xD5\xAA\xBB\xFA",                     // 7 免提摘机
    "\xC3\xE2\xCC\xE1\xB9\xD2\xBB\xFA",                     // 8 免提挂机
    "\xB2\xA2\xBB\xFA\xD5\xAA\xBB\xFA",                     // 9 并机摘机
    "\xB2\xA2\xBB\xFA\xB9\xD2\xBB\xFA",                     // 10 并机挂机
    "\xD5\xF1\xC1\xE5",                                     // 11 振铃
    "\xB5\xE7\xBB\xB0\xB0\xB4\xBC\xFC",                     // 12 电话按键
    "\xB5\xE7\xBB\xB0\xD7\xB4\xCC\xAC\xB2\xE9\xD1\xAF",     // 13 电话状态查询
    "\xC0\xB4\xB5\xE7",                                     // 14 来电
    "\xB2\xA6\xBA\xC5\xCD\xEA\xB3\xC9",                     // 15 拨号完成
    ("\xD5\xAA\xBB\xFA"
     "DTMF"),                                                            // 16 摘机DTMF
    "\xBF\xAA\xCA\xBC\xB7\xC5\xD2\xF4",                                  // 17 开始放音
    "\xB7\xC5\xD2\xF4\xCD\xEA\xB3\xC9",                                  // 18 放音完成
    "\xD6\xD5\xD6\xB9\xB7\xC5\xD2\xF4",                                  // 19 终止放音
    "\xBF\xAA\xCA\xBC\xC2\xBC\xD2\xF4",                                  // 20 开始录音
    "\xCD\xA3\xD6\xB9\xC2\xBC\xD2\xF4",                                  // 21 停止录音
    "\xB6\xD4\xB7\xBD\xC3\xA6\xD2\xF4",                                  // 22 对方忙音
    "\xD2\xF4\xC6\xB5\xCD\xA8\xB5\xC0\xD7\xBC\xB1\xB8\xBE\xCD\xD0\xF7",  // 23 音频通道准备就绪
    "\xCE\xB4\xBD\xD3\xC0\xB4\xB5\xE7\xC9\xCF\xB4\xAB",                  // 24 未接来电上传
    "\xD2\xD1\xBD\xD3\xC0\xB4\xB5\xE7\xC9\xCF\xB4\xAB",                  // 25 已接来电上传
    "\xB2\xA6\xB3\xF6\xBA\xC5\xC2\xEB\xC9\xCF\xB4\xAB",                  // 26 拨出号码上传
    "\xBC\xC7\xC2\xBC\xC9\xCF\xB4\xAB\xCD\xEA\xB3\xC9",                  // 27 记录上传完成
    "\xC8\xA1\xB0\xE6\xB1\xBE\xBA\xC5",                                  // 28 取版本号
    "\xC0\xB4\xB5\xE7\xCF\xD4\xCA\xBE\xB5\xA5\xC6\xAC\xBB\xFA\xD6\xD8\xC6\xF4",  // 29
                                                                                 // 来电显示单片机重启
    "\xD6\xD8\xB2\xA6\xBA\xC5\xC2\xEB\xC9\xCF\xB4\xAB",  // 30 重拨号码上传
    "\xB5\xE7\xB3\xD8\xB5\xCD\xB5\xE7\xCC\xE1\xCA\xBE",  // 31 电池低电提示
    "\xCD\xF8\xC2\xE7\xB5\xE7\xBB\xB0\xD5\xAA\xBB\xFA",  // 32 网络电话摘机
    "\xCD\xF8\xC2\xE7\xB5\xE7\xBB\xB0\xB9\xD2\xBB\xFA",  // 33 网络电话挂机
    "\xB2\xA2\xBB\xFA\xB0\xCE\xBA\xC5",                  // 34 并机拔号
    "\xB3\xA7\xBC\xD2\xB4\xFA\xC2\xEB\xD0\xC5\xCF\xA2",  // 35 厂家代码信息
    "\xD0\xF2\xC1\xD0\xBA\xC5\xD0\xC5\xCF\xA2",          // 36 序列号信息
    "\xD3\xB2\xBC\xFE\xC0\xE0\xD0\xCD\xD0\xC5\xCF\xA2",  // 37 硬件类型信息
    "\xD2\xF4\xC1\xBF\xB1\xE4\xBB\xAF\xCF\xFB\xCF\xA2",  // 38 音量变化消息
    "\xD1\xE9\xD6\xA4\xC9\xE8\xD6\xC3",                  // 39 验证设置
    "\xD1\xE9\xD6\xA4\xBD\xE1\xB9\xFB",                  // 40 验证结果
};

const char* const kEventGlossTable[kEventNameCount] = {
    "reserved message word",
    "USB device inserted",
    "USB device removed",
    "PC off-hook",
    "PC on-hook",
    "handset off-hook",
    "handset on-hook",
    "hands-free off-hook",
    "hands-free on-hook",
    "parallel set off-hook",
    "parallel set on-hook",
    "ringing",
    "telephone key",
    "telephone status query",
    "incoming call",
    "dialling complete",
    "off-hook DTMF",
    "playback start",
    "playback complete",
    "playback ended",
    "recording start",
    "recording stop",
    "busy tone from the far end",
    "audio channel ready",
    "missed call upload",
    "answered call upload",
    "dialled number upload",
    "record upload complete",
    "version number",
    "caller-ID controller restarted",
    "redial number upload",
    "battery low",
    "network phone off-hook",
    "network phone on-hook",
    "parallel set dialling",
    "manufacturer code information",
    "serial number information",
    "hardware type information",
    "volume change",
    "verification setting",
    "verification result",
};

}  // namespace

const char* EventStoredName(int code) {
    return (code >= 0 && code < kEventNameCount) ? kEventNameTable[code] : nullptr;
}

const char* EventGloss(int code) {
    if (code >= 0 && code < kEventNameCount) {
        return kEventGlossTable[code];
    }
    switch (code) {
        case 51:
            return "playback started";
        case 52:
            return "playback finished";
        case 53:
            return "playback stopped";
        case 54:
            return "recording started";
        case 55:
            return "recording stopped";
        case 255:
            return "unknown frame";
        default:
            return nullptr;
    }
}
