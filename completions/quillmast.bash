# bash completion for quillmast                             -*- shell-script -*-
#
# Completes command words, global flags and each command's options, and the
# user's own project, environment, release and runbook names. The names come
# from quillmast's own text commands (projects, project P, runbooks P), run
# with the settings the user has: the environment, the configuration file and
# any --server/--api-key typed on the line. Without a key nothing is asked,
# each question has a short time limit, and a failure completes nothing and
# prints nothing.

_quillmast_commands="login whoami projects project release deploy rollback status logs runbooks runbook whats-deployed version help"
_quillmast_limit=2

# Splits the line up to the cursor into words, honouring quotes and
# backslashes, into the array _qm_words; the last element is the word being
# completed (empty after a space). Splitting ourselves keeps "-p k=v" and
# "host:port" whole, whatever COMP_WORDBREAKS says.
_quillmast_split() {
    local line=$1 word="" quote="" c i
    local -i have=0
    _qm_words=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        # shellcheck disable=SC1003 # '\' is one backslash
        if [[ -n $quote ]]; then
            if [[ $c == "$quote" ]]; then
                quote=""
            elif [[ $quote == '"' && $c == '\' && $((i + 1)) -lt ${#line} ]]; then
                i=$((i + 1))
                word+=${line:i:1}
            else
                word+=$c
            fi
        elif [[ $c == [[:space:]] ]]; then
            ((have)) && _qm_words+=("$word")
            word=""
            have=0
        elif [[ $c == "'" || $c == '"' ]]; then
            quote=$c
            have=1
        elif [[ $c == '\' && $((i + 1)) -lt ${#line} ]]; then
            i=$((i + 1))
            word+=${line:i:1}
            have=1
        else
            word+=$c
            have=1
        fi
    done
    _qm_words+=("$word")
}

# Runs quillmast with the user's settings and the global flags typed on the
# line; prints its standard output only when it succeeded in time.
_quillmast_ask() {
    # No key anywhere: quillmast would refuse before any request, so do not
    # even start it. (A configuration file may hold one; quillmast decides.)
    if [[ -z $_qm_key_given && -z ${QUILLMAST_API_KEY-} ]]; then
        local dir=${XDG_CONFIG_HOME-}
        [[ $dir == /* ]] || dir=${HOME-}/.config
        [[ -f $dir/quillmast/config.json ]] || return 1
    fi
    if [[ -n $_qm_key_given && -z $_qm_key ]]; then
        return 1
    fi
    local out
    # Never with the user's QUILLMAST_DEBUG: a completion is no exchange to trace.
    out=$(env -u QUILLMAST_DEBUG timeout "$_quillmast_limit" "$_qm_program" "${_qm_globals[@]}" "$@" \
        2>/dev/null </dev/null) || return 1
    printf '%s\n' "$out"
}

# Passes on the lines that are one plain printable word: anything else a
# server sends stays out of the command line.
_quillmast_names() {
    local line
    while IFS= read -r line; do
        [[ -n $line && $line != *[![:graph:]]* ]] && printf '%s\n' "$line"
    done
}

# "projects" prints the slug padded to 24 characters, then " #" and the id.
_quillmast_projects() {
    local line
    _quillmast_ask projects | while IFS= read -r line; do
        line=${line%% #*}
        printf '%s\n' "${line%"${line##*[! ]}"}"
    done | _quillmast_names
}

# section is "environments" or "releases" of "quillmast project P".
_quillmast_project_part() {
    local project=$1 section=$2 line state=""
    _quillmast_ask project "$project" | while IFS= read -r line; do
        case $line in
        "environments:") state=environments ;;
        "releases (newest first):") state=releases ;;
        "  "*)
            if [[ $state == "$section" ]]; then
                line=${line#  }
                line=${line%" (prod)"}
                printf '%s\n' "${line%%  \[*}"
            fi
            ;;
        *) state="" ;;
        esac
    done | _quillmast_names
}

# "runbooks" prints the slug first, padded, then the name.
_quillmast_runbooks() {
    local line
    _quillmast_ask runbooks "$1" | while IFS= read -r line; do
        printf '%s\n' "${line%%[[:space:]]*}"
    done | _quillmast_names
}

_quillmast() {
    local _qm_program=${COMP_WORDS[0]:-quillmast}
    # shellcheck disable=SC2088 # a literal "~/" left unexpanded on the line
    [[ $_qm_program == "~/"* ]] && _qm_program=$HOME/${_qm_program#"~/"}
    local -a _qm_words=() _qm_globals=() args=()
    local _qm_key="" _qm_key_given="" cmd="" pending="" ended="" w
    local -i i

    _quillmast_split "${COMP_LINE:0:COMP_POINT}"
    local cur=${_qm_words[${#_qm_words[@]} - 1]}

    # Walk the words before the current one as quillmast reads them: global
    # flags anywhere, then the command's own options, switches and -p pairs;
    # "--name=value" is one word, and after "--" every word is positional.
    for ((i = 1; i < ${#_qm_words[@]} - 1; i++)); do
        w=${_qm_words[i]}
        if [[ -n $pending ]]; then
            case $pending in
            --server) _qm_globals+=(--server "$w") ;;
            --api-key) _qm_globals+=(--api-key "$w") _qm_key=$w _qm_key_given=1 ;;
            esac
            pending=""
            continue
        fi
        case $w in
        --json) continue ;;
        --server | --api-key) pending=$w; continue ;;
        --server=*) _qm_globals+=("$w"); continue ;;
        --api-key=*) _qm_globals+=("$w") _qm_key=${w#--api-key=} _qm_key_given=1; continue ;;
        esac
        if [[ -z $cmd ]]; then
            cmd=$w
            continue
        fi
        if [[ -n $ended ]]; then
            args+=("$w")
            continue
        fi
        case $w in
        --) ended=1 ;;
        --wait | --follow | --dry-run | --skip-if-current | --reuse | --ci | --logs | --?*=*) ;;
        -p | --?*) pending=$w ;;
        *) args+=("$w") ;;
        esac
    done

    local -a positional=("${args[@]}")
    local release_for=""
    local -a words=()
    case $pending in
    --server | --api-key | --channel | -p) ;;
    --release)
        [[ -n ${positional[0]-} ]] && release_for=${positional[0]}
        ;;
    ?*) ;;
    *)
        if [[ $cur == -* && -z $ended ]]; then
            words=(--server --api-key --json)
            case $cmd in
            "") words+=(-h --help) ;;
            release) words+=(--channel --reuse --dry-run --ci --outputs) ;;
            deploy) words+=(--release --wait --skip-if-current --dry-run --ci --logs --outputs) ;;
            rollback) words+=(--wait --dry-run --ci --logs --outputs) ;;
            status) words+=(--wait --ci --logs --outputs) ;;
            logs) words+=(--follow --ci) ;;
            runbook) words+=(-p --wait --dry-run --ci --logs --outputs) ;;
            esac
        elif [[ -z $cmd ]]; then
            read -r -a words <<<"$_quillmast_commands"
        else
            local -i n=${#positional[@]}
            case $cmd:$n in
            project:0 | runbooks:0 | release:0 | deploy:0 | rollback:0 | runbook:0)
                mapfile -t words < <(_quillmast_projects) ;;
            deploy:1 | rollback:1 | runbook:2)
                mapfile -t words < <(_quillmast_project_part "${positional[0]}" environments) ;;
            runbook:1)
                mapfile -t words < <(_quillmast_runbooks "${positional[0]}") ;;
            esac
        fi
        ;;
    esac
    if [[ -n $release_for ]]; then
        mapfile -t words < <(_quillmast_project_part "$release_for" releases)
    fi

    COMPREPLY=()
    for w in "${words[@]}"; do
        [[ $w == "$cur"* ]] && COMPREPLY+=("$w")
    done
    # bash replaces only the part of the word after its last word-break
    # character (":" in a host:port, "=" in k=v); hand it just that part.
    local bash_cur=${COMP_WORDS[COMP_CWORD]-}
    if [[ $cur != "$bash_cur" && $cur == *"$bash_cur" ]]; then
        local lead=${cur%"$bash_cur"}
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]=${COMPREPLY[i]#"$lead"}
        done
    fi
    return 0
}

complete -F _quillmast quillmast
