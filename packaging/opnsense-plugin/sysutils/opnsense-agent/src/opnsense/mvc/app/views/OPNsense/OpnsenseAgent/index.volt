{#
 # The agent's page: settings with Apply, the Test button (the agent's -check on the saved
 # settings) and the status view (the agent's status lines and its newest log lines).
 # Output of the agent is put on the page as text, never as HTML.
 #}

<script>
    $(document).ready(function() {
        mapDataToFormUI({'frm_general_settings': "/api/opnsenseagent/settings/get"}).done(function() {
            formatTokenizersUI();
            $('.selectpicker').selectpicker('refresh');
        });
        updateServiceControlUI('opnsenseagent');

        function showReport() {
            ajaxGet("/api/opnsenseagent/service/report", {}, function(data) {
                $("#agent_status").text(data['status'] || '');
                $("#agent_log").text(data['log'] || '');
            });
        }

        $("#applyAct").SimpleActionButton({
            onPreAction: function() {
                const dfObj = new $.Deferred();
                saveFormToEndpoint("/api/opnsenseagent/settings/set", 'frm_general_settings', function() {
                    dfObj.resolve();
                }, true, function() {
                    dfObj.reject();
                });
                return dfObj;
            },
            onAction: function(data, status) {
                updateServiceControlUI('opnsenseagent');
                // The rc.d script's words, such as a failed check that kept the agent as it was.
                if (data && data['response']) {
                    $("#check_result").removeClass("hidden alert-success alert-danger alert-info").addClass("alert-info");
                    $("#check_output").text(data['response']);
                }
                showReport();
            }
        });

        $("#testAct").click(function() {
            $("#testAct_progress").addClass("fa fa-spinner fa-pulse");
            saveFormToEndpoint("/api/opnsenseagent/settings/set", 'frm_general_settings', function() {
                ajaxCall("/api/opnsenseagent/service/check", {}, function(data, status) {
                    $("#testAct_progress").removeClass("fa fa-spinner fa-pulse");
                    $("#check_result")
                        .removeClass("hidden alert-success alert-danger alert-info")
                        .addClass(data['status'] === 'ok' ? "alert-success" : "alert-danger");
                    $("#check_output").text(data['output'] || '');
                });
            }, true, function() {
                $("#testAct_progress").removeClass("fa fa-spinner fa-pulse");
            });
        });

        $("#reportAct").click(showReport);
        showReport();
    });
</script>

<div class="content-box">
    {{ partial("layout_partials/base_form", ['fields': generalForm, 'id': 'frm_general_settings']) }}
    <div class="col-md-12">
        <hr/>
        <button class="btn btn-primary" id="applyAct"
                data-endpoint="/api/opnsenseagent/service/reconfigure"
                data-label="{{ lang._('Apply') }}"
                data-service-widget="opnsenseagent"
                data-error-title="{{ lang._('Error reconfiguring the agent') }}"
                type="button"></button>
        <button class="btn btn-default" id="testAct" type="button">
            <b>{{ lang._('Test') }}</b> <i id="testAct_progress"></i>
        </button>
        <br/><br/>
    </div>
    <div class="col-md-12">
        <div class="alert hidden" role="alert" id="check_result">
            <pre id="check_output"></pre>
        </div>
    </div>
</div>

<div class="content-box">
    <div class="col-md-12">
        <h2>{{ lang._('Status') }}
            <button class="btn btn-default btn-xs" id="reportAct" type="button">
                <span class="fa fa-refresh"></span>
            </button>
        </h2>
        <pre id="agent_status"></pre>
        <h2>{{ lang._('Newest log lines') }}</h2>
        <pre id="agent_log"></pre>
    </div>
</div>
