# fish completion for quillmast: command words, global flags, each command's
# options, and the user's own project, environment, release and runbook
# names, taken from quillmast's text commands (projects, project P,
# runbooks P) run with the user's settings and any --server/--api-key on the
# line. Without a key nothing is asked, each question has a short time
# limit, and a failure completes nothing and prints nothing.

# Runs quillmast with the user's settings and the global flags typed on the
# line (argv: the number N of flag words, the program, the N flag words, the
# command); prints its output only when it succeeded in time.
function __quillmast_ask
    set -l n $argv[1]
    set -l prog $argv[2]
    set -l globals
    test $n -gt 0; and set globals $argv[3..(math $n + 2)]
    set -l command $argv[(math $n + 3)..-1]
    set -l key_given 0
    set -l key ""
    for j in (seq (count $globals))
        if test "$globals[$j]" = --api-key
            set key_given 1
            set key $globals[(math $j + 1)]
        else if string match -q -- '--api-key=*' $globals[$j]
            set key_given 1
            set key (string replace -- --api-key= '' $globals[$j])
        end
    end
    if test $key_given = 0 -a -z "$QUILLMAST_API_KEY"
        set -l dir "$XDG_CONFIG_HOME"
        string match -q -- '/*' "$dir"; or set dir "$HOME/.config"
        test -f "$dir/quillmast/config.json"; or return 1
    end
    if test $key_given = 1 -a -z "$key"
        return 1
    end
    # Never with the user's QUILLMAST_DEBUG: a completion is no exchange to trace.
    env -u QUILLMAST_DEBUG timeout 2 $prog $globals $command 2>/dev/null </dev/null
end

# Passes on the lines that are one plain printable word: anything else a
# server sends stays out of the command line.
function __quillmast_names
    while read -l line
        if test -n "$line"; and not string match -qr '[^[:graph:]]' -- $line
            printf '%s\n' $line
        end
    end
end

# "projects" prints the slug padded to 24 characters, then " #" and the id.
function __quillmast_projects
    __quillmast_ask $argv projects | while read -l line
        string replace -r ' +#.*' '' -- $line
    end | __quillmast_names
end

# "runbooks" prints the slug first, padded, then the name.
function __quillmast_runbooks
    __quillmast_ask $argv | while read -l line
        string replace -r '\s.*' '' -- $line
    end | __quillmast_names
end

# The environments or releases section of "quillmast project P".
function __quillmast_project_part
    set -l section $argv[1]
    set -l state ""
    __quillmast_ask $argv[2..-1] | while read -l line
        switch $line
            case "environments:"
                set state environments
            case "releases (newest first):"
                set state releases
            case "  *"
                if test "$state" = $section
                    set line (string replace -r '^  ' '' -- $line)
                    set line (string replace -r ' \(prod\)$' '' -- $line)
                    string replace -r '  \[.*' '' -- $line
                end
            case '*'
                set state ""
        end
    end | __quillmast_names
end

function __quillmast_complete
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -l prog (string replace -r '^~/' "$HOME/" -- $tokens[1])
    set -l globals
    set -l cmd ""
    set -l pending ""
    set -l ended ""
    set -l positional
    for w in $tokens[2..-1]
        if test -n "$pending"
            switch $pending
                case --server --api-key
                    set -a globals $pending $w
            end
            set pending ""
            continue
        end
        switch $w
            case --json
                continue
            case --server --api-key
                set pending $w
                continue
            case '--server=*' '--api-key=*'
                set -a globals $w
                continue
        end
        if test -z "$cmd"
            set cmd $w
            continue
        end
        if test -n "$ended"
            set -a positional $w
            continue
        end
        switch $w
            case --
                set ended 1
            case --wait --follow --dry-run --skip-if-current --reuse --ci --logs '--?*=*'
            case -p '--?*'
                set pending $w
            case '*'
                set -a positional $w
        end
    end

    switch $pending
        case --release
            test (count $positional) -ge 1; or return
            __quillmast_project_part releases (count $globals) $prog $globals project $positional[1]
            return
        case '?*'
            return
    end

    if test -z "$ended"; and string match -q -- '-*' $cur
        printf '%s\t%s\n' --server 'the server base URL' --api-key 'the API key' \
            --json 'print server data as JSON'
        switch $cmd
            case ''
                printf '%s\t%s\n' -h 'print the usage text' --help 'print the usage text'
            case release
                printf '%s\t%s\n' --channel 'the release channel' \
                    --reuse 'report the release that records HEAD instead of cutting one' \
                    --dry-run 'print the request instead of sending it' --ci 'write for a CI job log and hand results to the CI system' --outputs 'append the results to a dotenv file'
            case deploy
                printf '%s\t%s\n' --release 'the release to deploy' --wait 'wait until the deployment ends' \
                    --skip-if-current 'send nothing when the environment runs the release' \
                    --dry-run 'print the request instead of sending it' --ci 'write for a CI job log and hand results to the CI system' --logs 'print the deployment log while waiting' --outputs 'append the results to a dotenv file'
            case rollback
                printf '%s\t%s\n' --wait 'wait until the deployment ends' \
                    --dry-run 'print the request instead of sending it' --ci 'write for a CI job log and hand results to the CI system' --logs 'print the deployment log while waiting' --outputs 'append the results to a dotenv file'
            case status
                printf '%s\t%s\n' --wait 'wait until the deployment ends' --ci 'write for a CI job log and hand results to the CI system' --logs 'print the deployment log while waiting' --outputs 'append the results to a dotenv file'
            case logs
                printf '%s\t%s\n' --follow 'follow the log until the deployment ends' --ci 'write for a CI job log and hand results to the CI system'
            case runbook
                printf '%s\t%s\n' -p 'a runbook parameter K=V' --wait 'wait until the run ends' \
                    --dry-run 'print the request instead of sending it' --ci 'write for a CI job log and hand results to the CI system' --logs 'print the deployment log while waiting' --outputs 'append the results to a dotenv file'
        end
        return
    end

    if test -z "$cmd"
        printf '%s\t%s\n' \
            login 'store server + api key in ~/.config/quillmast' \
            whoami "the key's account, role, and scope" \
            projects 'list projects' \
            project 'project detail (environments, releases)' \
            release 'cut a release (records the local git sha)' \
            deploy 'deploy a release to an environment' \
            rollback 'redeploy the previous release' \
            status 'deployment state (waits to terminal)' \
            logs 'deployment log (follows to terminal)' \
            runbooks "list a project's runbooks" \
            runbook 'run a runbook against an environment' \
            whats-deployed 'the current release in every environment' \
            version 'print the version' \
            help 'print the usage text'
        return
    end

    switch $cmd:(count $positional)
        case project:0 runbooks:0 release:0 deploy:0 rollback:0 runbook:0
            __quillmast_projects (count $globals) $prog $globals
        case deploy:1 rollback:1 runbook:2
            __quillmast_project_part environments (count $globals) $prog $globals project $positional[1]
        case runbook:1
            __quillmast_runbooks (count $globals) $prog $globals runbooks $positional[1]
    end
end

complete -c quillmast -f -a '(__quillmast_complete)'
