/*
 * A stand-in for the dashboard's base class of widgets (OPNsense core,
 * www/js/widgets/BaseWidget.js, 24.7 and later) with the members a widget of the plugin
 * uses, each as core has it: the configuration, id and translations the dashboard hands
 * over, the markup and tick hooks, and ajaxCall (jQuery's $.ajax, JSON, a second's timeout
 * tried up to three more times).
 */
export default class BaseWidget {
    constructor(config) {
        this.config = config;
        this.id = null;
        this.translations = {};
        this.tickTimeout = 10;
        this.cachedData = {};
        this.timeoutPeriod = 1000;
        this.retryLimit = 3;
    }

    setId(id) {
        this.id = id;
    }

    setTranslations(translations) {
        this.translations = translations;
    }

    getGridOptions() {
        return {};
    }

    getMarkup() {
        return $("");
    }

    async onMarkupRendered() {
        return null;
    }

    async onWidgetTick() {
        return null;
    }

    ajaxCall(url, data = {}, method = 'GET') {
        return new Promise((resolve, reject) => {
            $.ajax({
                type: method,
                url: url,
                dataType: 'json',
                contentType: 'application/json',
                data: data,
                tryCount: 0,
                retryLimit: this.retryLimit,
                timeout: this.timeoutPeriod,
                success: (responseData) => resolve(responseData),
                error: function (xhr, textStatus, errorThrown) {
                    if (textStatus === 'timeout' && ++this.tryCount <= this.retryLimit) {
                        $.ajax(this);
                        return;
                    }
                    reject({xhr, textStatus, errorThrown});
                }
            });
        });
    }

    dataChanged(id, data) {
        if (id in this.cachedData && JSON.stringify(this.cachedData[id]) === JSON.stringify(data)) {
            return false;
        }
        this.cachedData[id] = data;
        return true;
    }
}
