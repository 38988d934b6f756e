"""The dialog as the launcher runs it, spelled once for the tests: the
progress dialog's command line, the error dialog's, and the hints' texts
that the error dialog adds. When the launcher's texts change, they change
here, and every test that runs or reads a dialog follows."""

TITLE = "Marenlode"

# The progress dialog of a first start, and the lines of its text.
FIRST_START_LINES = ["Preparando o Marenlode pela primeira vez...",
                     "Isso ocorre apenas na primeira abertura."]
PROGRESS = ["--progress", "--pulsate", "--no-cancel", "--auto-close", f"--title={TITLE}",
            "--text=" + "\n".join(FIRST_START_LINES)]

# In desktop mode, the label that the progress dialog shows before each step,
# and once pip says that it installs what it fetched.
REPAIRING = "Verificando e reparando a instalação do Marenlode..."
CREATING = "Criando o ambiente do Marenlode..."
UPGRADING = "Atualizando o instalador de pacotes..."
INSTALLING = "Instalando os componentes; isso pode levar alguns minutos..."
CHECKING = "Verificando os componentes instalados..."
INSTALL_STEP = "Instalando os pacotes baixados; isso pode levar alguns minutos..."

# The error dialog; the failure's message and the hint follow as --text=.
ERROR = ["--error", f"--title={TITLE}", "--no-markup"]

# The hints: the line that says what the user can do about a failure.
NO_PYTHON = ("Instale o Python 3 (no Debian e no Ubuntu, o pacote python3) e abra o "
             "Marenlode de novo.")
NO_VENV = ("Instale o módulo venv do Python 3 (no Debian e no Ubuntu, o pacote python3-venv) "
           "e abra o Marenlode de novo.")
NO_NETWORK = "Verifique a conexão com a internet e o espaço livre em disco e abra o Marenlode de novo."
NO_SPACE = "Libere espaço em disco e abra o Marenlode de novo."
VENV_OR_SPACE = ("Verifique se o módulo venv do Python 3 está instalado (no Debian e no Ubuntu, o "
                 "pacote python3-venv) e se há espaço livre em disco, e abra o Marenlode de novo.")

# The error dialog shows at most SHOWN characters of the message, then
# ELLIPSIS, and breaks every run of more than RUN characters without a blank.
SHOWN, RUN = 400, 40
ELLIPSIS = "\u2026"
