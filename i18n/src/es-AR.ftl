### Textos de la interfaz de Tavrune: español (Argentina).

## Pantalla de conexión
app-tagline = Tenemos mivolta en casa
nickname = Apodo
server-address = Dirección del servidor
connect = Conectar
settings = Configuración
quit = Salir
error-nickname-empty = Ingresá un apodo

## Aviso de dispositivo faltante
device-missing-mic = micrófono "{ $name }"
device-missing-output = salida "{ $name }"
device-warning = ⚠ { $devices } guardado no está conectado
device-warning-hint = Volvé a enchufarlo o elegí otro dispositivo en Configuración.
list-and = y

## Ventana de configuración
settings-title = Configuración
tab-general = General
tab-audio = Audio
tab-keyboard = Teclado
tab-credits = Créditos
tab-about = Acerca de
save-and-close = Guardar y cerrar
reset-defaults = Restablecer valores

## Panel general
language = Idioma
language-system = Idioma del sistema
language-note =
    Se aplica al instante. Las ventanas que ya están abiertas se actualizan
    al volver a abrirlas, y el historial del chat queda en su idioma original.

## Servidor, usado por la pantalla de conexión y la ventana de configuración
server-password = Contraseña del servidor
connect-server-note = Conectando a { $server } — cambialo en Configuración
settings-server = Servidor
server-token-url = URL del token
server-config-note =
    Dejá vacía la URL del token para servidores abiertos o de LAN.
    Los cambios se aplican en la próxima conexión.

## Barra lateral
users-count = Usuarios: { $count }
status-connecting = Conectando ...
status-connected = Conectado
status-disconnected = Desconectado
mute = Silenciar
unmute = Quitar silencio
deafen = Ensordecer
undeafen = Activar sonido
share-screen = Compartir pantalla
stop-sharing = Dejar de compartir
disconnect = Desconectar
user-volume = Volumen
reset-audio = Restablecer audio
watch-stream = Ver transmisión
live = VIVO
stream-stats-quality = { $quality } · { $viewers } mirando
stream-stats-frame = { $kb }KB · { $ms }ms cod.
stream-stats-degraded = { $fps }% fps · pérdida { $loss }%
latency-line = Audio: { $audio } | Red: { $network } | ↑{ $up } ↓{ $down } Mb

## Chat
send = Enviar
chat-disconnected = Desconectado: { $reason }
disconnect-reason-user = te desconectaste
chat-user-joined = { $name } entró
chat-user-left = { $name } salió
chat-share-started = Empezó la transmisión de pantalla ({ $quality })
chat-share-stopped = Terminó la transmisión de pantalla
chat-peer-sharing = { $name } empezó a compartir su pantalla
chat-peer-stopped-sharing = { $name } dejó de compartir su pantalla
chat-watching = Mirando la pantalla de { $name }...
chat-stopped-watching = Dejaste de mirar a { $name }.
chat-mic-connected = Micrófono conectado: { $name }
chat-mic-disconnected = Micrófono desconectado: { $name }
chat-speaker-connected = Parlante conectado: { $name }
chat-speaker-disconnected = Parlante desconectado: { $name }
chat-input-lost = Se perdió el dispositivo de entrada — usando el predeterminado del sistema
chat-input-default-changed = La entrada predeterminada cambió a: { $name }
chat-output-lost = Se perdió el dispositivo de salida — usando el predeterminado del sistema
chat-output-default-changed = La salida predeterminada cambió a: { $name }
chat-voice-reopened = Volvió el servidor de sonido — se reabrieron los dispositivos de audio
chat-voice-started = Se encontraron dispositivos de audio — la voz arrancó
unknown-device = dispositivo desconocido

## Bandeja y visor
tray-show = Mostrar
tray-quit = Salir
viewer-title = Pantalla de { $name } ({ $width }x{ $height })
stop-watching = Dejar de mirar
viewer-stats = { $res } { $fps }fps { $kbps }KB/s { $mb }MB | búf { $depth }/{ $target }ms jit { $jitter }ms

## Panel de audio
audio-devices-header = Dispositivos
audio-input-device = Dispositivo de entrada
audio-output-device = Dispositivo de salida
audio-input-header = Entrada
audio-capture-level = Nivel de captura
audio-input-gain = Ganancia de entrada
audio-input-sensitivity = Sensibilidad de entrada
audio-gate-hint = El audio por debajo de la línea roja no se transmite
audio-test-mic = Probar micrófono
audio-stop-testing = Dejar de probar
audio-test-hint = Escuchate para saber cómo sonás
audio-testing-hint = Hablá ahora: te tendrías que escuchar
audio-output-header = Salida
audio-master-volume = Volumen general
audio-system-default = Predeterminado del sistema
audio-device-count = { $inputs } de entrada, { $outputs } de salida
audio-gain-value = Ganancia: { $percent }%
audio-volume-value = Volumen: { $percent }%
audio-sensitivity-line = Sensibilidad: { $name }  (umbral: { $threshold } RMS)
sensitivity-very-high = Muy alta
sensitivity-high = Alta
sensitivity-medium = Media
sensitivity-low = Baja
sensitivity-very-low = Muy baja

## Acciones de atajos
action-toggle-mute = Silenciar micrófono
action-toggle-deafen = Ensordecer
action-toggle-share = Compartir pantalla
action-push-to-talk = Pulsar para hablar

## Panel de atajos
keybinds-header = Atajos de teclado
keybinds-hint = Hacé clic en Grabar y apretá una combinación. Esc cancela, Retroceso borra.
keybind-not-set = Sin asignar
keybind-record = Grabar
keybind-press-combo = Apretá una combinación...

## Diálogo de compartir pantalla
monitor = Monitor
monitor-primary = (principal)
quality = Calidad
start-sharing = Empezar a compartir
error-no-monitors = No se encontraron monitores

## Panel de créditos
credits-header = Créditos
credits-super-testers = Súper testers
credits-beta-testers = Testers beta

## Panel acerca de
about-header = Acerca de
about-running-from = Ejecutándose desde
about-config-file = Archivo de configuración
about-open-folder = Abrir carpeta
about-built-with = Hecho con
about-tech-language = C++20 - lenguaje de programación
about-tech-ui = FLTK 1.3 - interfaz de usuario
about-tech-network = netcode 1.02 - red, transporte propio
about-tech-video = FFmpeg/x264 - codificación de video
about-tech-capture = X11 (MIT-SHM) - captura de pantalla
about-tech-audio-io = PulseAudio - entrada y salida de audio
about-tech-codec = Opus - códec de audio
about-tech-noise = WebRTC audio processing - supresión de ruido
about-tech-resampling = Remuestreador sinc propio - remuestreo

## Actualización
splash-checking = Buscando actualizaciones...
update-available-title = Actualización disponible
update-available-heading = Hay una versión nueva
update-version-info =
    Tu versión: { $current }
    Última versión: { $latest }
update-skip = Omitir
update-now = Actualizar ahora
update-downloading-title = Descargando actualización
update-downloading-heading = Descargando la actualización v{ $version }...
update-starting-download = Iniciando la descarga...
update-progress = Descargando... { $percent }%
update-ready-title = Actualización lista
update-downloaded-heading = Actualización descargada
update-ready-info = La actualización está lista. Tavrune se reinicia para instalarla.
update-not-now = Ahora no
# El código de la etiqueta duplica '&' antes de mostrarla: un botón lee un '&' suelto como atajo.
update-install-restart = Instalar y reiniciar
update-failed-title = Falló la actualización
update-failed-heading = No se pudo descargar la actualización
update-continue = Continuar
cancel = Cancelar

## Errores y textos compartidos
error-invalid-address = Dirección inválida (usá ip:puerto)
error-screen-share = Compartir pantalla: { $error }
fallback-username = Usuario{ $id }
unknown = Desconocido
