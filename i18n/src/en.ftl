### Tavrune user interface texts: English.

## Connect view
app-tagline = We have mivolta at home
nickname = Nickname
server-address = Server address
connect = Connect
settings = Settings
quit = Quit
error-nickname-empty = Please enter a nickname

## Missing-device warning
device-missing-mic = mic "{ $name }"
device-missing-output = output "{ $name }"
device-warning = ⚠ Saved { $devices } not connected
device-warning-hint = Plug it back in, or pick another device in Settings.
list-and = and

## Settings window
settings-title = Settings
tab-general = General
tab-audio = Audio
tab-keyboard = Keyboard
tab-credits = Credits
tab-about = About
save-and-close = Save and close
reset-defaults = Reset to defaults

## General panel
language = Language
language-system = System default
language-note =
    Applies immediately. Windows that are already open update when
    reopened, and chat history keeps its original language.

## Server config, used by the connect form and the settings window
server-password = Server password
connect-server-note = Connecting to { $server } — change in Settings
settings-server = Server
server-token-url = Token URL
server-config-note =
    Leave the token URL empty for open/LAN servers.
    Changes apply on the next connect.

## Sidebar
users-count = Users: { $count }
status-connecting = Connecting ...
status-connected = Connected
status-disconnected = Disconnected
mute = Mute
unmute = Unmute
deafen = Deafen
undeafen = Undeafen
share-screen = Share screen
stop-sharing = Stop sharing
disconnect = Disconnect
user-volume = Volume
reset-audio = Reset audio
watch-stream = Watch stream
live = LIVE
stream-stats-quality = { $quality } · { $viewers } watching
stream-stats-frame = { $kb }KB · { $ms }ms enc
stream-stats-degraded = { $fps }% fps · loss { $loss }%
latency-line = Audio: { $audio } | Net: { $network } | ↑{ $up } ↓{ $down } Mb

## Chat
send = Send
chat-disconnected = Disconnected: { $reason }
disconnect-reason-user = you left
chat-user-joined = { $name } joined
chat-user-left = { $name } left
chat-share-started = Screen share started ({ $quality })
chat-share-stopped = Screen share stopped
chat-peer-sharing = { $name } started sharing their screen
chat-peer-stopped-sharing = { $name } stopped sharing their screen
chat-watching = Watching { $name }'s screen...
chat-stopped-watching = Stopped watching { $name }.
chat-mic-connected = Microphone connected: { $name }
chat-mic-disconnected = Microphone disconnected: { $name }
chat-speaker-connected = Speaker connected: { $name }
chat-speaker-disconnected = Speaker disconnected: { $name }
chat-input-lost = Input device lost — switching to system default
chat-input-default-changed = Default input changed to: { $name }
chat-output-lost = Output device lost — switching to system default
chat-output-default-changed = Default output changed to: { $name }
chat-voice-reopened = Sound server back — audio devices reopened
chat-voice-started = Audio devices found — voice started
unknown-device = unknown device

## Tray and viewer
tray-show = Show
tray-quit = Quit
viewer-title = { $name }'s screen ({ $width }x{ $height })
stop-watching = Stop watching
viewer-stats = { $res } { $fps }fps { $kbps }KB/s { $mb }MB | buf { $depth }/{ $target }ms jit { $jitter }ms

## Audio panel
audio-devices-header = Devices
audio-input-device = Input device
audio-output-device = Output device
audio-input-header = Input
audio-capture-level = Capture level
audio-input-gain = Input gain
audio-input-sensitivity = Input sensitivity
audio-gate-hint = Audio below the red line won't be transmitted
audio-test-mic = Test microphone
audio-stop-testing = Stop testing
audio-test-hint = Hear yourself to check how you sound
audio-testing-hint = Speak now: you should hear yourself
audio-output-header = Output
audio-master-volume = Master volume
audio-system-default = System default
audio-device-count = { $inputs } input, { $outputs } output devices
audio-gain-value = Gain: { $percent }%
audio-volume-value = Volume: { $percent }%
audio-sensitivity-line = Sensitivity: { $name }  (threshold: { $threshold } RMS)
sensitivity-very-high = Very high
sensitivity-high = High
sensitivity-medium = Medium
sensitivity-low = Low
sensitivity-very-low = Very low

## Keybind actions
action-toggle-mute = Toggle mute
action-toggle-deafen = Toggle deafen
action-toggle-share = Toggle screen share
action-push-to-talk = Push to talk

## Keybinds panel
keybinds-header = Keyboard shortcuts
keybinds-hint = Click Record, then press a key combo. Esc cancels, Backspace clears.
keybind-not-set = Not set
keybind-record = Record
keybind-press-combo = Press a key combo...

## Screen share dialog
monitor = Monitor
monitor-primary = (primary)
quality = Quality
start-sharing = Start sharing
error-no-monitors = No monitors found

## Credits panel
credits-header = Credits
credits-super-testers = Super testers
credits-beta-testers = Beta testers

## About panel
about-header = About
about-running-from = Running from
about-config-file = Settings file
about-open-folder = Open folder
about-built-with = Built with
about-tech-language = C++20 - programming language
about-tech-ui = FLTK 1.3 - user interface
about-tech-network = netcode 1.02 - networking, our own transport
about-tech-video = FFmpeg/x264 - video coding
about-tech-capture = X11 (MIT-SHM) - screen capture
about-tech-audio-io = PulseAudio - audio input and output
about-tech-codec = Opus - audio codec
about-tech-noise = WebRTC audio processing - noise suppression
about-tech-resampling = Our own sinc resampler - resampling

## Update flow
splash-checking = Checking for updates...
update-available-title = Update available
update-available-heading = A new version is available
update-version-info =
    Your version: { $current }
    Latest version: { $latest }
update-skip = Skip
update-now = Update now
update-downloading-title = Downloading update
update-downloading-heading = Downloading update v{ $version }...
update-starting-download = Starting download...
update-progress = Downloading... { $percent }%
update-ready-title = Update ready
update-downloaded-heading = Update downloaded
update-ready-info = The update is ready. Tavrune restarts to install it.
update-not-now = Not now
# The label code doubles '&' before display: a button label reads a single '&' as a shortcut marker.
update-install-restart = Install & Restart
update-failed-title = Update failed
update-failed-heading = The update could not be downloaded
update-continue = Continue
cancel = Cancel

## Errors and shared
error-invalid-address = Invalid address (use ip:port)
error-screen-share = Screen share: { $error }
fallback-username = User{ $id }
unknown = Unknown
