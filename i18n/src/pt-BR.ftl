### Tavrune user interface texts: Portuguese (Brazil).

## Connect view
app-tagline = Temos mivolta em casa
nickname = Apelido
server-address = Endereço do servidor
connect = Conectar
settings = Configurações
quit = Sair
error-nickname-empty = Digite um apelido

## Missing-device warning
device-missing-mic = microfone "{ $name }"
device-missing-output = saída "{ $name }"
device-warning = ⚠ { $devices } salvo não está conectado
device-warning-hint = Conecte-o de novo ou escolha outro dispositivo nas Configurações.
list-and = e

## Settings window
settings-title = Configurações
tab-general = Geral
tab-audio = Áudio
tab-keyboard = Teclado
tab-credits = Créditos
tab-about = Sobre
save-and-close = Salvar e fechar
reset-defaults = Restaurar padrões

## General panel
language = Idioma
language-system = Padrão do sistema
language-note =
    Vale na hora. Janelas que já estão abertas se atualizam quando
    forem reabertas, e o histórico do chat mantém o idioma original.

## Server config, used by the connect form and the settings window
server-password = Senha do servidor
connect-server-note = Conectando a { $server } — altere nas Configurações
settings-server = Servidor
server-token-url = URL do token
server-config-note =
    Deixe a URL do token vazia para servidores abertos ou de LAN.
    As mudanças valem na próxima conexão.

## Sidebar
users-count = Usuários: { $count }
status-connecting = Conectando ...
status-connected = Conectado
status-disconnected = Desconectado
mute = Silenciar
unmute = Tirar do mudo
deafen = Ensurdecer
undeafen = Ativar som
share-screen = Compartilhar tela
stop-sharing = Parar de compartilhar
disconnect = Desconectar
user-volume = Volume
reset-audio = Restaurar áudio
watch-stream = Assistir transmissão
live = VIVO
stream-stats-quality = { $quality } · { $viewers } assistindo
stream-stats-frame = { $kb }KB · { $ms }ms cod.
stream-stats-degraded = { $fps }% fps · perda { $loss }%
latency-line = Áudio: { $audio } | Rede: { $network } | ↑{ $up } ↓{ $down } Mb

## Chat
send = Enviar
chat-disconnected = Desconectado: { $reason }
disconnect-reason-user = você saiu
chat-user-joined = { $name } entrou
chat-user-left = { $name } saiu
chat-share-started = Compartilhamento de tela iniciado ({ $quality })
chat-share-stopped = Compartilhamento de tela encerrado
chat-peer-sharing = { $name } começou a compartilhar a tela
chat-peer-stopped-sharing = { $name } parou de compartilhar a tela
chat-watching = Assistindo à tela de { $name }...
chat-stopped-watching = Você parou de assistir { $name }.
chat-mic-connected = Microfone conectado: { $name }
chat-mic-disconnected = Microfone desconectado: { $name }
chat-speaker-connected = Alto-falante conectado: { $name }
chat-speaker-disconnected = Alto-falante desconectado: { $name }
chat-input-lost = Dispositivo de entrada perdido — usando o padrão do sistema
chat-input-default-changed = Entrada padrão alterada para: { $name }
chat-output-lost = Dispositivo de saída perdido — usando o padrão do sistema
chat-output-default-changed = Saída padrão alterada para: { $name }
chat-voice-reopened = Servidor de som de volta — dispositivos de áudio reabertos
chat-voice-started = Dispositivos de áudio encontrados — voz iniciada
unknown-device = dispositivo desconhecido

## Tray and viewer
tray-show = Mostrar
tray-quit = Sair
viewer-title = Tela de { $name } ({ $width }x{ $height })
stop-watching = Parar de assistir
viewer-stats = { $res } { $fps }fps { $kbps }KB/s { $mb }MB | buf { $depth }/{ $target }ms jit { $jitter }ms

## Audio panel
audio-devices-header = Dispositivos
audio-input-device = Dispositivo de entrada
audio-output-device = Dispositivo de saída
audio-input-header = Entrada
audio-capture-level = Nível de captura
audio-input-gain = Ganho de entrada
audio-input-sensitivity = Sensibilidade de entrada
audio-gate-hint = O áudio abaixo da linha vermelha não será transmitido
audio-test-mic = Testar microfone
audio-stop-testing = Parar teste
audio-test-hint = Ouça a si mesmo para conferir como está seu som
audio-testing-hint = Fale agora: você deve se ouvir
audio-output-header = Saída
audio-master-volume = Volume geral
audio-system-default = Padrão do sistema
audio-device-count = { $inputs } de entrada, { $outputs } de saída
audio-gain-value = Ganho: { $percent }%
audio-volume-value = Volume: { $percent }%
audio-sensitivity-line = Sensibilidade: { $name }  (limiar: { $threshold } RMS)
sensitivity-very-high = Muito alta
sensitivity-high = Alta
sensitivity-medium = Média
sensitivity-low = Baixa
sensitivity-very-low = Muito baixa

## Keybind actions
action-toggle-mute = Silenciar microfone
action-toggle-deafen = Ensurdecer
action-toggle-share = Compartilhar tela
action-push-to-talk = Aperte para falar

## Keybinds panel
keybinds-header = Atalhos de teclado
keybinds-hint = Clique em Gravar e pressione uma combinação. Esc cancela, Backspace apaga.
keybind-not-set = Não definido
keybind-record = Gravar
keybind-press-combo = Pressione uma combinação...

## Screen share dialog
monitor = Monitor
monitor-primary = (principal)
quality = Qualidade
start-sharing = Começar a compartilhar
error-no-monitors = Nenhum monitor encontrado

## Credits panel
credits-header = Créditos
credits-super-testers = Supertesters
credits-beta-testers = Testers beta

## About panel
about-header = Sobre
about-running-from = Executando de
about-config-file = Arquivo de configurações
about-open-folder = Abrir pasta
about-built-with = Feito com
about-tech-language = C++20 - linguagem de programação
about-tech-ui = FLTK 1.3 - interface de usuário
about-tech-network = netcode 1.02 - rede, transporte próprio
about-tech-video = FFmpeg/x264 - codificação de vídeo
about-tech-capture = X11 (MIT-SHM) - captura de tela
about-tech-audio-io = PulseAudio - entrada e saída de áudio
about-tech-codec = Opus - codec de áudio
about-tech-noise = WebRTC audio processing - supressão de ruído
about-tech-resampling = Reamostrador sinc próprio - reamostragem

## Update flow
splash-checking = Procurando atualizações...
update-available-title = Atualização disponível
update-available-heading = Há uma nova versão disponível
update-version-info =
    Sua versão: { $current }
    Versão mais recente: { $latest }
update-skip = Pular
update-now = Atualizar agora
update-downloading-title = Baixando atualização
update-downloading-heading = Baixando a atualização v{ $version }...
update-starting-download = Iniciando o download...
update-progress = Baixando... { $percent }%
update-ready-title = Atualização pronta
update-downloaded-heading = Atualização baixada
update-ready-info = A atualização está pronta. O Tavrune reinicia para instalá-la.
update-not-now = Agora não
# The label code doubles '&' before display: a button label reads a single '&' as a shortcut marker.
update-install-restart = Instalar e reiniciar
update-failed-title = Falha na atualização
update-failed-heading = Não foi possível baixar a atualização
update-continue = Continuar
cancel = Cancelar

## Errors and shared
error-invalid-address = Endereço inválido (use ip:porta)
error-screen-share = Compartilhamento de tela: { $error }
fallback-username = Usuário{ $id }
unknown = Desconhecido
