// A .NET host through P/Invoke: starts the library with a window of its message pump, prints
// every event and ends when the box is removed.
//   mcs Host.cs && mono Host.exe          (liblinebox.so found through LD_LIBRARY_PATH)
//   mono Host.exe --sim                   also plays a call on a simulated box; map "linebox"
//                                         to liblinebox-sim.so in Host.exe.config (dllmap)
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

static class Linebox {
    const string Lib = "linebox";
    public const uint EventMessage = 0x070B;
    public const int TextCapacity = 128;     // ReadCallId copies up to 128 bytes, no zero
    public const int DateStampLength = 8;    // "MMDDHHMM" before the number
    public const byte CmdDial = 14;

    [StructLayout(LayoutKind.Sequential)]
    public struct Message {
        public IntPtr Window;
        public uint Id;
        public UIntPtr WParam;
        public IntPtr LParam;
    }

    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate IntPtr WindowProc(IntPtr window, uint message, UIntPtr wParam, IntPtr lParam);

    [DllImport(Lib)] public static extern IntPtr LbCreateWindow(WindowProc proc, IntPtr context);
    [DllImport(Lib)] public static extern int LbDestroyWindow(IntPtr window);
    [DllImport(Lib)] public static extern int LbGetMessage(out Message message);
    [DllImport(Lib)] public static extern IntPtr LbDispatchMessage(ref Message message);
    [DllImport(Lib)] public static extern void LbPostQuitMessage(int exitCode);
    [DllImport(Lib)] public static extern int InitQKUsb(int reserved, IntPtr window);
    [DllImport(Lib)] public static extern void EndQKUsb();
    [DllImport(Lib)] public static extern int SendCmd(byte index, byte length, byte[] data);
    [DllImport(Lib)] public static extern int ReadCallId(byte[] buffer);

    // Only in liblinebox-sim.so.
    [DllImport(Lib)] public static extern int LbSimPlugBox(int model);
    [DllImport(Lib)] public static extern int LbSimUnplug(int box);
    [DllImport(Lib)] public static extern int LbSimWaitReading(int box, int timeoutMs);
    [DllImport(Lib)] public static extern int LbSimFeedBytes(int box, byte[] bytes, int n, int flags);
    [DllImport(Lib)] public static extern int LbSimWaitInputTaken(int box, int timeoutMs);
    [DllImport(Lib)] public static extern int LbSimWaitOutput(int box, int count, int timeoutMs);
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

    static void Feed(int box, params byte[] frame) {
        Linebox.LbSimFeedBytes(box, frame, frame.Length, 0);
        Linebox.LbSimWaitInputTaken(box, 5000);
    }

    static void PlayCall() {
        int box = Linebox.LbSimPlugBox(1);
        if (box <= 0 || Linebox.LbSimWaitReading(box, 10000) != 1) return;
        Thread.Sleep(300);  // the box is read just before event 1 is posted: let the host see it first
        Feed(box, 0xFF, 0x01, 0xE5);
        Feed(box, 0xFF, 0x0B, 0xD1, 0x00, 0x16, 12, 25, 14, 30, 0x13, 0x80, 0x05, 0x55);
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
            Console.Error.WriteLine("InitQKUsb returned " + started);
            Linebox.EndQKUsb();  // a 0 still holds the claim
            Linebox.LbDestroyWindow(window);
            return 1;
        }
        if (args.Length > 0 && args[0] == "--sim") new Thread(PlayCall) { IsBackground = true }.Start();
        Linebox.Message m;
        while (Linebox.LbGetMessage(out m) == 1) Linebox.LbDispatchMessage(ref m);
        Linebox.EndQKUsb();
        Linebox.LbDestroyWindow(window);
        return 0;
    }
}
