// SPDX-License-Identifier: MIT
// A .NET host through P/Invoke: starts the library with a window of its message pump, prints
// every event and ends when the box is removed.
//   mcs Host.cs && mono Host.exe               the real library (liblinebox.so, linebox.dll)
//   mcs -define:SIM Host.cs && mono Host.exe   the simulated-box library (liblinebox-sim.so),
//                                              which plays a call on a simulated box
// The runtime finds the library beside Host.exe or where the system's loader looks (the
// installed package); nothing needs configuring. Linux hosts only: the window and its pump are
// the Linux library's (linebox_posix.h); a Windows host makes its window with Win32 calls.
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

static class Linebox {
#if SIM
    const string Lib = "linebox-sim";
#else
    const string Lib = "linebox";
#endif
    // Every export and callback is __stdcall on 32-bit Windows; 64-bit and Linux ignore this.
    const CallingConvention Call = CallingConvention.StdCall;
    public const uint EventMessage = 0x070B;
    public const int TextCapacity = 128;     // ReadCallId copies up to 128 bytes, no zero
    public const int DateStampLength = 8;    // "MMDDHHMM" before the number
    public const byte CmdDial = 14;
    public const int Handset = 0;            // LbSimSendHook's set of events 5 and 6

    [StructLayout(LayoutKind.Sequential)]
    public struct Message {
        public IntPtr Window;
        public uint Id;
        public UIntPtr WParam;
        public IntPtr LParam;
    }

    [UnmanagedFunctionPointer(Call)]
    public delegate IntPtr WindowProc(IntPtr window, uint message, UIntPtr wParam, IntPtr lParam);

    [DllImport(Lib, CallingConvention = Call)] public static extern IntPtr LbCreateWindow(WindowProc proc, IntPtr context);
    [DllImport(Lib, CallingConvention = Call)] public static extern int LbDestroyWindow(IntPtr window);
    [DllImport(Lib, CallingConvention = Call)] public static extern int LbGetMessage(out Message message);
    [DllImport(Lib, CallingConvention = Call)] public static extern IntPtr LbDispatchMessage(ref Message message);
    [DllImport(Lib, CallingConvention = Call)] public static extern void LbPostQuitMessage(int exitCode);
    [DllImport(Lib, CallingConvention = Call)] public static extern uint LbLastError();
    [DllImport(Lib, CallingConvention = Call)] public static extern int InitQKUsb(int reserved, IntPtr window);
    [DllImport(Lib, CallingConvention = Call)] public static extern void EndQKUsb();
    [DllImport(Lib, CallingConvention = Call)] public static extern int SendCmd(byte index, byte length, byte[] data);
    [DllImport(Lib, CallingConvention = Call)] public static extern int ReadCallId(byte[] buffer);

    // Only in the simulated-box library (linebox_sim.h).
    [DllImport(Lib, CallingConvention = Call)] public static extern int LbSimPlugBox(int model);
    [DllImport(Lib, CallingConvention = Call)] public static extern int LbSimUnplug(int box);
    [DllImport(Lib, CallingConvention = Call)] public static extern int LbSimWaitReading(int box, int timeoutMs);
    [DllImport(Lib, CallingConvention = Call)] public static extern int LbSimWaitInputTaken(int box, int timeoutMs);
    [DllImport(Lib, CallingConvention = Call)] public static extern int LbSimWaitOutput(int box, int count, int timeoutMs);
    [DllImport(Lib, CallingConvention = Call)] public static extern int LbSimSendRing(int box);
    [DllImport(Lib, CallingConvention = Call)] public static extern int LbSimSendCallerId(int box, string dateStamp, string number);
    [DllImport(Lib, CallingConvention = Call)] public static extern int LbSimSendHook(int box, int set, int offHook);
    [DllImport(Lib, CallingConvention = Call)] public static extern int LbSimSendDtmf(int box, int digit);
}

static class Host {
    static readonly Linebox.WindowProc Proc = OnMessage;  // kept alive while the window lives

    static IntPtr OnMessage(IntPtr window, uint message, UIntPtr wParam, IntPtr lParam) {
        if (message != Linebox.EventMessage) return IntPtr.Zero;
        int code = (int)wParam.ToUInt32();
        long value = lParam.ToInt64();
        var line = new StringBuilder("event " + code + " value " + value);
        if (code == 14 || code == 24 || code == 25 || code == 26 || code == 35 || code == 36) {
            var text = new byte[Linebox.TextCapacity];
            int n = Linebox.ReadCallId(text);            // in the handler: this event's text
            string s = Encoding.ASCII.GetString(text, 0, n);
            if (code <= 26 && n >= Linebox.DateStampLength)
                line.Append(" date " + s.Substring(0, 8) + " number " + s.Substring(8));
            else
                line.Append(" text " + s);
        } else if (code == 16 && value == 42) {
            line.Append(" key #");
        }
        Console.WriteLine(line);
        if (code == 2) Linebox.LbPostQuitMessage(0);
        return IntPtr.Zero;
    }

    // Each event a little after the one before, once the library has read it.
    static void Settle(int box) {
        Linebox.LbSimWaitInputTaken(box, 5000);
        Thread.Sleep(150);
    }

    static void PlayCall() {
        int box = Linebox.LbSimPlugBox(1);
        if (box <= 0 || Linebox.LbSimWaitReading(box, 10000) != 1) return;
        Thread.Sleep(300);  // the box is read just before event 1 is posted: let the host see it first
        Linebox.LbSimSendRing(box);
        Settle(box);
        Linebox.LbSimSendCallerId(box, "12251430", "13800555");  // 25 December 14:30
        Settle(box);
        Linebox.LbSimSendHook(box, Linebox.Handset, 1);
        Settle(box);
        Linebox.LbSimSendDtmf(box, '#');
        Settle(box);
        byte[] digits = Encoding.ASCII.GetBytes("10086");
        int sent = Linebox.SendCmd(Linebox.CmdDial, (byte)digits.Length, digits);
        Console.WriteLine("dial 10086: " + (sent == 1 ? "sent" : "not sent"));
        Linebox.LbSimWaitOutput(box, 2, 2000);
        Linebox.LbSimUnplug(box);
    }

    static int Main(string[] args) {
        IntPtr window = Linebox.LbCreateWindow(Proc, IntPtr.Zero);
        int started = Linebox.InitQKUsb(0, window);
        if (started != 1) {
            Console.Error.WriteLine("InitQKUsb returned " + started + " (cause " +
                                    Linebox.LbLastError() + ", LbStartError of linebox.h)");
            Linebox.EndQKUsb();  // a 0 still holds the claim
            Linebox.LbDestroyWindow(window);
            return 1;
        }
#if SIM
        new Thread(PlayCall) { IsBackground = true }.Start();
#endif
        Linebox.Message m;
        while (Linebox.LbGetMessage(out m) == 1) Linebox.LbDispatchMessage(ref m);
        Linebox.EndQKUsb();
        Linebox.LbDestroyWindow(window);
        return 0;
    }
}
